/*
 * Builds a tree of nodes from markup in one pass from left to right. htmlTree jumps from one "<"
 * to the next, gives the bytes between to the innermost open element and has htmlOpenTag read the
 * tags; small tables tell which open elements a new one ends, which hold raw text and which hold
 * nothing. Offsets in the nodes count bytes of the text passed in, so they mean something only
 * beside that same text. Attribute values get their character references decoded, while element
 * text is kept as written.
 */
#include "base/docs/html_tree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/text/utf8.h"

namespace torvane {
namespace {

// Arrays, not pointers: the table then needs no relocation, so a start that reads no HTML never touches it.
struct CharRef {
  // Both are read up to their NUL, so a name has at most 32 bytes and a value at most 6. A name
  // leaves out the "&" but includes the ";" where the form has one, since decodeOne looks up both
  // spellings.
  char name[33], value[7];
};

// Must stay sorted by name in byte order, because findRef searches it by halves.
constexpr CharRef kCharRefs[] = {
#include "base/docs/char_refs.inc"
};

// What the standard reads a numeric reference to 0x80..0x9F as: the old single-byte code page's characters.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                              0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                              0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool isNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

const CharRef* findRef(std::string_view name) {
  auto it = std::lower_bound(std::begin(kCharRefs), std::end(kCharRefs), name,
                             [](const CharRef& r, std::string_view n) { return std::string_view(r.name) < n; });
  return it != std::end(kCharRefs) && std::string_view(it->name) == name ? it : nullptr;
}

// One reference at text[i] == '&': appends what it stands for and answers the offset after it, or 0 when the '&'
// starts none.
size_t decodeOne(std::string_view text, size_t i, std::string& out) {
  size_t n = text.size(), j = i + 1;
  if (j < n && text[j] == '#') {
    j++;
    bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
    if (hex) j++;
    // Marks where the digits begin: with none, as in "&#;" or "&#x;", the "&" stays plain text.
    size_t digits = j;
    uint32_t v = 0;
    for (; j < n; j++) {
      unsigned char c = text[j];
      int d = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) break;
      // The cap also keeps the product within 32 bits however many digits follow: 0x110000 * 16 +
      // 15 is far below the limit.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + uint32_t(d), 0x110000);  // saturates past the last code point
    }
    if (j == digits) return 0;
    if (j < n && text[j] == ';') j++;
    char32_t c = v;
    // Zero, surrogates and values past 0x10FFFF stand for no character and become U+FFFD. "&#128;"
    // gives v = 0x80, so kC1[0], the euro sign U+20AC.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) c = 0xFFFD;
    else if (v >= 0x80 && v <= 0x9F) c = kC1[v - 0x80];
    putRune(out, c);
    return j;
  }
  size_t run = j;
  while (run < n && run - j < 32 && isAlnum(text[run])) run++;
  if (run == j) return 0;
  if (run < n && text[run] == ';') {
    if (const CharRef* r = findRef(text.substr(j, run + 1 - j))) {
      out += r->value;
      return run + 1;
    }
  }
  // The old forms without ";": the longest one the name begins with.
  for (size_t end = run; end > j; end--) {
    // With "amp" in the table, "&ampx" tries "ampx", then "amp", and answers the offset of the
    // "x", which stays in the text.
    if (const CharRef* r = findRef(text.substr(j, end - j))) {
      out += r->value;
      return end;
    }
  }
  return 0;
}

// The names the three tables speak of; every other name is plain.
enum Kind : uint8_t {
  // The order is that of kEnds, which is indexed by these values, and each value must stay below
  // 32 to fit a bit of its masks.
  plain,
  kP,
  kLi,
  kDt,
  kDd,
  kTr,
  kTd,
  kTh,
  kOption,
  kOptgroup,
  kThead,
  kTbody,
  kTfoot,
  kRaw,
  kVoid
};

Kind kindOf(std::string_view name) {
  struct Named {
    std::string_view name;
    Kind kind;
  };
  static constexpr Named kNamed[] = {
      {"p", kP},         {"li", kLi},         {"dt", kDt},
      {"dd", kDd},       {"tr", kTr},         {"td", kTd},
      {"th", kTh},       {"option", kOption}, {"optgroup", kOptgroup},
      {"thead", kThead}, {"tbody", kTbody},   {"tfoot", kTfoot},
      {"script", kRaw},  {"style", kRaw},     {"textarea", kRaw},
      {"title", kRaw},   {"area", kVoid},     {"base", kVoid},
      {"br", kVoid},     {"col", kVoid},      {"embed", kVoid},
      {"hr", kVoid},     {"img", kVoid},      {"input", kVoid},
      {"link", kVoid},   {"meta", kVoid},     {"param", kVoid},
      {"source", kVoid}, {"track", kVoid},    {"wbr", kVoid},
  };
  // The longest names in kNamed have 8 letters; a longer one added there needs this bound raised.
  if (name.size() > 8) return plain;
  for (const Named& n : kNamed)
    if (n.name.size() == name.size() && n.name == name) return n.kind;
  return plain;
}

constexpr uint32_t bit(Kind k) { return 1u << k; }

// For an element that opens, the innermost open elements it ends.
constexpr uint32_t kEnds[] = {
    0,                                                                         // plain
    bit(kP),                                                                   // p
    bit(kLi),                                                                  // li
    bit(kDt) | bit(kDd),                                                       // dt
    bit(kDt) | bit(kDd),                                                       // dd
    bit(kTr) | bit(kTd) | bit(kTh),                                            // tr
    bit(kTd) | bit(kTh),                                                       // td
    bit(kTd) | bit(kTh),                                                       // th
    bit(kOption) | bit(kOptgroup),                                             // option
    bit(kOptgroup) | bit(kOption),                                             // optgroup
    bit(kThead) | bit(kTbody) | bit(kTfoot) | bit(kTr) | bit(kTd) | bit(kTh),  // thead
    bit(kThead) | bit(kTbody) | bit(kTfoot) | bit(kTr) | bit(kTd) | bit(kTh),  // tbody
    bit(kThead) | bit(kTbody) | bit(kTfoot) | bit(kTr) | bit(kTd) | bit(kTh),  // tfoot
    0,                                                                         // raw text
    0,                                                                         // void
};

bool sameLower(const std::string& lowered, std::string_view raw) {
  if (lowered.size() != raw.size()) return false;
  for (size_t i = 0; i < raw.size(); i++)
    if (lowered[i] != lower(raw[i])) return false;
  return true;
}

// The offset of the first "</" followed by name (ASCII letters compared without case) from the offset on.
size_t findRawEnd(std::string_view text, size_t from, std::string_view name) {
  size_t n = text.size();
  while (from < n) {
    const void* hit = std::memchr(text.data() + from, '<', n - from);
    if (!hit) return std::string_view::npos;
    size_t at = size_t(static_cast<const char*>(hit) - text.data());
    if (at + 1 < n && text[at + 1] == '/' && n - at - 2 >= name.size()) {
      bool same = true;
      for (size_t k = 0; k < name.size() && same; k++) same = lower(text[at + 2 + k]) == name[k];
      if (same) return at;
    }
    from = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Decodes in one pass and never looks again at what it has produced: "&amp;lt;" becomes "&lt;",
// not "<".
std::string decodeCharRefs(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, amp));
  for (size_t i = amp; i < text.size();) {
    if (text[i] == '&') {
      if (size_t next = decodeOne(text, i, out)) {
        i = next;
        continue;
      }
    }
    // From i + 1, so that an "&" that starts no reference is copied as text with what follows it,
    // and the loop moves on.
    size_t next = text.find('&', i + 1);
    if (next == std::string_view::npos) next = text.size();
    out.append(text.substr(i, next - i));
    i = next;
  }
  return out;
}

OpenTag htmlOpenTag(std::string_view text, size_t at) {
  OpenTag tag;
  size_t n = text.size(), i = at + 1;
  while (i < n && isNameChar(text[i])) i++;
  if (i == at + 1) {
    // Only the "<" is passed over, which lets htmlTree take it as text and read on from the next
    // byte.
    tag.end = std::min(n, at + 1);
    return tag;
  }
  tag.name = lowerName(text.substr(at + 1, i - at - 1));
  while (i < n) {
    while (i < n && isSpace(text[i])) i++;
    if (i >= n) break;
    char c = text[i];
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (c == '/') {
      tag.selfClosing = true;
      i++;
      continue;
    }
    size_t nameStart = i;
    while (i < n && !isSpace(text[i]) && text[i] != '=' && text[i] != '>') i++;
    std::string_view name = text.substr(nameStart, i - nameStart);
    while (i < n && isSpace(text[i])) i++;
    std::string_view value;
    if (i < n && text[i] == '=') {
      i++;
      while (i < n && isSpace(text[i])) i++;
      // A ">" inside quotes belongs to the value. With no closing quote the value takes the rest
      // of the text and the tag ends there.
      if (i < n && (text[i] == '"' || text[i] == '\'')) {
        char quote = text[i++];
        size_t close = text.find(quote, i);
        if (close == std::string_view::npos) close = n;
        value = text.substr(i, close - i);
        i = std::min(n, close + 1);
      } else {
        // Unquoted, a "/" is part of the value: "<a href=x/>" gives "x/" and the tag is not
        // self-closing.
        size_t valueStart = i;
        while (i < n && !isSpace(text[i]) && text[i] != '>') i++;
        value = text.substr(valueStart, i - valueStart);
      }
    }
    // A stray "=" has no name; its value is read and dropped. The "=" itself has been passed, so
    // the loop can't stand still.
    if (name.empty()) continue;
    if (tag.attrs.empty()) tag.attrs.reserve(4);  // most tags have a few: one allocation for them
    tag.attrs.emplace_back(std::string(name), decodeCharRefs(value));
  }
  tag.end = n;
  return tag;
}

size_t commentEnd(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return text.size();
  size_t close = text.find("-->", at + 4);
  return close == std::string_view::npos ? text.size() : close + 3;
}

std::vector<DocNode> htmlTree(std::string_view text) {
  // The nodes not yet in their parent: each open element followed by its finished kids, the innermost last. An
  // element that ends takes the nodes after it as its kids, in one allocation of the right size.
  std::vector<DocNode> pending;
  // Indexes, since pointers into pending would dangle when it grows.
  std::vector<size_t> open;  // indexes into pending
  std::vector<Kind> kinds;   // of each open element
  // Closes the innermost open element, so callers work from the inside out. With pending [ul, li,
  // li] and only ul open, both li move into ul.kids and pending shrinks to [ul].
  auto finish = [&](size_t end) {
    size_t at = open.back();
    open.pop_back();
    kinds.pop_back();
    DocNode& node = pending[at];
    node.end = end;
    if (pending.size() > at + 1) {
      node.kids.reserve(pending.size() - at - 1);
      std::move(pending.begin() + long(at) + 1, pending.end(), std::back_inserter(node.kids));
      pending.resize(at + 1);
    }
  };
  size_t n = text.size(), pos = 0;
  auto addText = [&](size_t from, size_t to) {
    // Text outside every open element is dropped. Text around kids is joined: "<p>a<b>b</b>c</p>"
    // gives p "ac" and b "b".
    if (!open.empty() && to > from) pending[open.back()].text.append(text.data() + from, to - from);
  };
  while (pos < n) {
    const void* hit = std::memchr(text.data() + pos, '<', n - pos);
    if (!hit) {
      addText(pos, n);
      break;
    }
    size_t lt = size_t(static_cast<const char*>(hit) - text.data());
    addText(pos, lt);
    if (lt + 1 >= n) break;
    char next = text[lt + 1];
    if (next == '!' || next == '?') {
      // A comment may hold ">", so it needs its own end; a declaration or "<?" ends at the first
      // ">".
      if (text.compare(lt, 4, "<!--") == 0) {
        pos = commentEnd(text, lt);
      } else {
        size_t gt = text.find('>', lt + 2);
        pos = gt == std::string_view::npos ? n : gt + 1;
      }
      continue;
    }
    if (next == '/') {
      size_t i = lt + 2;
      while (i < n && isNameChar(text[i])) i++;
      size_t gt = text.find('>', i);
      if (gt == std::string_view::npos) break;
      std::string_view name = text.substr(lt + 2, i - lt - 2);
      // Looks from the innermost outwards and closes everything inside the match: in
      // "<div><b>x</div>" b ends where "</div>" begins and div just after it. An end tag that
      // matches nothing open is skipped.
      for (size_t k = open.size(); k-- > 0;) {
        if (!sameLower(pending[open[k]].name, name)) continue;
        while (open.size() > k + 1) finish(lt);
        finish(gt + 1);
        break;
      }
      pos = gt + 1;
      continue;
    }
    OpenTag tag = htmlOpenTag(text, lt);
    if (tag.name.empty()) {
      addText(lt, lt + 1);
      pos = lt + 1;
      continue;
    }
    // Innermost elements are ended as long as kEnds names them: a "tr" ends an open td and then
    // its tr. The first element not named stops this, so an li in a nested ul leaves the outer li
    // open.
    Kind kind = kindOf(tag.name);
    while (!open.empty() && (kEnds[kind] & bit(kinds.back()))) finish(lt);
    pending.emplace_back();
    DocNode& node = pending.back();
    node.name = std::move(tag.name);
    node.attrs = std::move(tag.attrs);
    node.start = lt;
    // The end of the open tag, final for void, self-closing and too deep elements; the others get
    // theirs below or in finish.
    node.end = tag.end;
    pos = tag.end;
    if (tag.selfClosing || kind == kVoid) continue;
    if (kind == kRaw) {
      // Nothing inside is read as a tag, so "if (a<b)" in a script makes no element. Without an
      // end tag the content runs to the text's end.
      size_t close = findRawEnd(text, tag.end, node.name);
      if (close == std::string_view::npos) {
        node.text.assign(text.substr(tag.end));
        node.end = n;
      } else {
        node.text.assign(text.substr(tag.end, close - tag.end));
        size_t gt = text.find('>', close);
        node.end = gt == std::string_view::npos ? n : gt + 1;
      }
      pos = node.end;
      continue;
    }
    // Below the deepest level an element stays empty, as a void one does, and its content goes to its parent.
    if (open.size() + 1 >= kDocDepth) continue;
    open.push_back(pending.size() - 1);
    kinds.push_back(kind);
  }
  while (!open.empty()) finish(n);
  return pending;
}

}  // namespace torvane
