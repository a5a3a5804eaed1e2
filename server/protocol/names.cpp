#include "protocol/names.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <cctype>

#include "base/text/utf8.h"
#include "front/src.h"

namespace torvane {
namespace {

// glibc's C.UTF-8 carries the Unicode simple case mapping; without it only ASCII folds.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return char32_t(std::tolower(int(c)));
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8) return c;
  return char32_t(towlower_l(wint_t(c), utf8));
}

bool hebrewMark(char32_t c) {
  return (c >= 0x0591 && c <= 0x05BD) || c == 0x05BF || c == 0x05C1 || c == 0x05C2 || c == 0x05C4 || c == 0x05C5 ||
         c == 0x05C7;
}

bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Made once by makeNameTables and never destroyed: request threads may still read
// them while the process exits.
std::set<std::string>* drawn = new std::set<std::string>();
std::set<std::string>* media = new std::set<std::string>();
std::set<std::string>* print = new std::set<std::string>();
std::set<std::string>* html = new std::set<std::string>();

void addModule(std::set<std::string>& out, const std::string& module) {
  static const RE2 list(R"(ext: \[([^\]]*)\])");
  static const RE2 word(R"('([a-z0-9]+)')");
  auto text = client().read("views/" + module + ".js");
  if (!text) return;
  re2::StringPiece rest(*text);
  re2::StringPiece inside;
  while (RE2::FindAndConsume(&rest, list, &inside)) {
    std::string w;
    while (RE2::FindAndConsume(&inside, word, &w)) out.insert(w);
  }
}

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = runeAt(text, i);
    if (r.ok) putRune(out, lowerRune(r.c));
    else out += text[i];
    i += r.len;
  }
  return out;
}

std::string extOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return lowerText(last.substr(dot + 1));
}

char32_t plainFinal(char32_t c) {
  switch (c) {
    case 0x05DA: return 0x05DB;  // kaf
    case 0x05DD: return 0x05DE;  // mem
    case 0x05DF: return 0x05E0;  // nun
    case 0x05E3: return 0x05E4;  // pe
    case 0x05E5: return 0x05E6;  // tsadi
    default: return c;
  }
}

std::u32string nameKey(std::string_view name) {
  std::u32string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    Rune r = runeAt(name, i);
    i += r.len;
    char32_t c = plainFinal(lowerRune(r.c));
    if (!hebrewMark(c)) key += c;
  }
  return key;
}

bool lessName(std::string_view a, std::string_view b) {
  std::u32string x = nameKey(a), y = nameKey(b);
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (!digit(x[i]) || !digit(y[j])) {
      if (x[i] != y[j]) return x[i] < y[j];
      i++, j++;
      continue;
    }
    size_t ie = i, je = j;
    while (ie < x.size() && digit(x[ie])) ie++;
    while (je < y.size() && digit(y[je])) je++;
    while (i < ie && x[i] == U'0') i++;
    while (j < je && y[j] == U'0') j++;
    if (ie - i != je - j) return ie - i < je - j;
    int c = x.compare(i, ie - i, y, j, je - j);
    if (c != 0) return c < 0;
    i = ie, j = je;
  }
  return i == x.size() && j < y.size();
}

std::set<std::string> extsOf(const std::vector<std::string>& views) {
  std::set<std::string> out;
  for (const auto& v : views) {
    if (v == "*") {
      auto entries = client().list("views");
      if (!entries) continue;
      for (const auto& e : *entries) {
        const std::string& n = e.name;
        if (!e.isDir && n.size() > 3 && n.compare(n.size() - 3, 3, ".js") == 0) addModule(out, n.substr(0, n.size() - 3));
      }
    } else if (!v.empty() && v.find('/') == std::string::npos) {
      addModule(out, v);
    }
  }
  return out;
}

void makeNameTables() {
  *drawn = extsOf({"*"});
  *media = extsOf({"image", "video", "pdf", "svg", "glb"});
  *print = extsOf({"html", "svg", "image"});
  *html = extsOf({"html"});
}

const std::set<std::string>& drawnExts() { return *drawn; }
const std::set<std::string>& mediaExts() { return *media; }
const std::set<std::string>& printExts() { return *print; }
const std::set<std::string>& htmlExts() { return *html; }

std::optional<OwnView> viewAlong(const ListFolder& list, std::string_view folder, std::string_view ext) {
  if (ext.empty() || drawnExts().count(std::string(ext))) return std::nullopt;
  std::string want = std::string(ext) + ".js";
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string dir(folder.empty() ? std::string_view(".") : folder);
  for (;;) {
    auto entries = list(dir);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
      if (!e.isDir && e.name == want) return OwnView{dir == "." ? want : dir + "/" + want, e.id};
    }
    if (dir == ".") return std::nullopt;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) dir.assign(1, '.');
    else dir.resize(slash);
  }
}

std::optional<Row> viewOf(Store& store, std::string_view folder, std::string_view ext) {
  auto found = viewAlong(
      [&](const std::string& dir) -> Result<std::vector<ListedEntry>> {
        auto rows = store.list(dir == "." ? "" : dir);
        if (!rows) return Error("no folder " + dir);
        std::vector<ListedEntry> out;
        out.reserve(rows->size());
        for (auto& r : *rows) out.push_back({std::move(r.name), r.dir, std::move(r.id)});
        return out;
      },
      folder, ext);
  if (!found) return std::nullopt;
  Row r;
  r.name = std::move(found->name);
  r.id = std::move(found->id);
  return r;
}

}  // namespace torvane
