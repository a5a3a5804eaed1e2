/*
 * Scans the web app's view modules for the extensions they declare, keeps four sets of them for
 * the whole process, and finds a place's own module for an extension the app does not draw.
 * makeNameTables fills the sets through extsOf and addModule; until it has run they are empty, and
 * viewAlong would search even for extensions the app draws. The sets have no lock, so they must be
 * filled before other threads read them. viewOf runs viewAlong over a store's listings.
 */
#include "protocol/names.h"

#include <re2/re2.h>

#include <cctype>

#include "base/app_files.h"

namespace torvane {
namespace {

// Made once by makeNameTables and never destroyed: request threads may still read
// them while the process exits.
std::set<std::string>* drawn = new std::set<std::string>();
std::set<std::string>* media = new std::set<std::string>();
std::set<std::string>* print = new std::set<std::string>();
std::set<std::string>* html = new std::set<std::string>();

// Matches text and does not parse the script: a list needs exactly one space after "ext:", and
// only single-quoted lower-case letters and digits count, so ext: ['md', "txt"] adds md alone.
void addModule(std::set<std::string>& out, const std::string& module) {
  static const RE2 list(R"(ext: \[([^\]]*)\])");
  static const RE2 word(R"('([a-z0-9]+)')");
  auto text = appFiles().read("views/" + module + ".js");
  if (!text) return;
  re2::StringPiece rest(*text);
  re2::StringPiece inside;
  while (RE2::FindAndConsume(&rest, list, &inside)) {
    std::string w;
    while (RE2::FindAndConsume(&inside, word, &w)) out.insert(w);
  }
}

}  // namespace

std::string extOf(std::string_view path) {
  // The folders are cut off first so that a dot in a folder's name does not count: "v1.2/notes"
  // gives "", "a/b.tar.gz" gives "gz".
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return lowerText(last.substr(dot + 1));
}

std::set<std::string> extsOf(const std::vector<std::string>& views) {
  std::set<std::string> out;
  for (const auto& v : views) {
    if (v == "*") {
      auto entries = appFiles().list("views");
      if (!entries) continue;
      for (const auto& e : *entries) {
        const std::string& n = e.name;
        if (!e.isDir && n.size() > 3 && n.compare(n.size() - 3, 3, ".js") == 0)
          addModule(out, n.substr(0, n.size() - 3));
      }
    } else if (!v.empty() && v.find('/') == std::string::npos) {
      // Names with a "/" are skipped, which keeps the read directly inside views/.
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
    // A folder that can't be listed ends the walk without trying its parents. Otherwise "a/b" is
    // searched first, then "a", then ".".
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
        // The walk calls the root ".", while the store is asked for it as "".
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
