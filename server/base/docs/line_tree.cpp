/*
 * Reads plain text line by line into a tree at most two levels deep: a line at the left margin
 * becomes a node of its own, and an indented one a kid of the latest such node, if there is one.
 * settingOf decides whether a line gives just its value or its whole text. Offsets take in the
 * indentation but leave out blanks at the line's end.
 */
#include "base/docs/line_tree.h"

#include "base/docs/md_tree.h"
#include "base/docs/white_space.h"
#include "base/text/utf8.h"

namespace torvane {

namespace {

bool keyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

// The number of runs of non-white-space in the text.
size_t wordsIn(std::string_view s) {
  size_t words = 0;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = runeAt(s, i);
    bool space = r.ok && isUnicodeSpace(r.c);
    if (!space && !inWord) words++;
    inWord = !space;
    i += r.len;
  }
  return words;
}

}  // namespace

std::optional<std::string> settingOf(std::string_view line) {
  if (line.empty() || !keyStart(line[0])) return std::nullopt;
  // ": " wins over " = ", and the last space is tried last: "color dark blue" gives "blue".
  size_t sep = line.find(": "), len = 2;
  if (sep == std::string_view::npos) sep = line.find(" = "), len = 3;
  if (sep == std::string_view::npos) sep = line.rfind(' '), len = 1;
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  // A key of more than three words is taken for prose, so the line stays whole.
  if (wordsIn(line.substr(0, sep)) > 3) return std::nullopt;
  return std::string(trimUnicodeSpace(line.substr(sep + len)));
}

std::vector<DocNode> lineTree(std::string_view bytes) {
  std::vector<DocNode> out;
  for (size_t p = 0; p < bytes.size();) {
    size_t e = lineEnd(bytes, p);
    std::string_view line = bytes.substr(p, e - p);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view body = line;
    while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
    if (!body.empty() && body[0] != '!') {
      DocNode n;
      n.name = "line";
      n.start = p;
      n.end = p + line.size();
      auto value = settingOf(body);
      n.text = value ? std::move(*value) : std::string(body);
      if (body.size() != line.size() && !out.empty()) {
        DocNode& top = out.back();
        // Once it has kids the parent holds no text of its own, and its end follows the latest of
        // them.
        top.text.clear();
        top.end = n.end;
        top.kids.push_back(std::move(n));
      } else {
        out.push_back(std::move(n));
      }
    }
    p = e + 1;
  }
  return out;
}

}  // namespace torvane
