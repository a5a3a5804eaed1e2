/*
 * Splits text into blocks by testing one line at a time. mdTree keeps an offset at the start of a
 * line; each turn passes over at least one line and adds a block or, for blank lines and comments,
 * nothing. The order of its tests settles lines that fit several, and lists and paragraphs go to
 * readers that carry on until a line doesn't belong and answer where to resume. List items get the
 * ends of their own lines first and are stretched over their kids afterwards.
 */
#include "base/docs/md_tree.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/docs/html_tree.h"
#include "base/docs/white_space.h"

namespace torvane {

namespace {

size_t leftSpaces(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') i++;
  return i;
}

bool blank(std::string_view line) { return trimUnicodeSpace(line).empty(); }

std::string_view trimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

DocNode block(std::string name, std::string_view text, size_t start, size_t end) {
  DocNode n;
  n.name = std::move(name);
  n.text = text;
  n.start = start;
  n.end = end;
  return n;
}

// A top list is at depth 1 and each open item puts the next item two levels deeper: with this many items open
// around it, an item is at kDocDepth.
constexpr size_t kMostOpenItems = (kDocDepth - 2) / 2;

// An item that can still take kids, and its left spaces. The pointers hold because a kids vector
// grows only after the items in it have left the open ones.
struct Open {
  DocNode* li;
  size_t lead;
};

// The list that starts at the line at p, and the offset after its last item's line.
size_t readList(std::string_view text, size_t p, std::vector<DocNode>& out) {
  MdBullet first = mdBullet(text.substr(p, lineEnd(text, p) - p));
  DocNode list = block(std::string(first.kind), {}, p, p);
  std::vector<Open> open;
  while (p < text.size()) {
    size_t e = lineEnd(text, p);
    std::string_view line = text.substr(p, e - p);
    MdBullet b = mdBullet(line);
    // A blank line is no bullet either and ends the list.
    if (b.kind.empty()) break;
    // With leads 0, 2, 2, 0 the second line goes under the first, the third pops the second and
    // lands beside it, and the fourth pops the third and the first.
    size_t lead = leftSpaces(line);
    while (!open.empty() && open.back().lead >= lead) open.pop_back();
    // At the top a change from "ul" to "ol" ends the list, and mdTree starts another at the same
    // line; deeper down the item gets a further list instead.
    if (open.empty() && b.kind != list.name) break;
    // Past the deepest level an item stays there, beside the innermost open one.
    while (open.size() > kMostOpenItems) open.pop_back();
    DocNode* parent = &list;
    if (!open.empty()) {
      DocNode* item = open.back().li;
      if (item->kids.empty() || item->kids.back().name != b.kind)
        item->kids.push_back(block(std::string(b.kind), {}, p, p));
      parent = &item->kids.back();
    }
    parent->kids.push_back(block("li", trimUnicodeSpace(line.substr(b.text)), p, e));
    open.push_back({&parent->kids.back(), lead});
    p = e + 1;
  }
  mdHold(list);
  out.push_back(std::move(list));
  return p;
}

// The paragraph or quote that starts at the line at p, and the offset after its last line.
size_t readBlock(std::string_view text, size_t p, std::vector<DocNode>& out) {
  bool quoted = mdQuoted(text.substr(p, lineEnd(text, p) - p));
  size_t start = p, end = p;
  std::string body;
  for (bool firstLine = true; p < text.size(); firstLine = false) {
    size_t e = lineEnd(text, p);
    std::string_view line = text.substr(p, e - p);
    // The first line is taken untested, so p always moves on.
    if (!firstLine && (blank(line) || mdRule(line) || mdFence(line) || !mdBullet(line).kind.empty() ||
                       mdHeading(line).level > 0 || mdQuoted(line) != quoted))
      break;
    // Drops the left spaces and one ">", so ">> a" keeps "> a".
    if (quoted) line = line.substr(leftSpaces(line) + 1);
    if (!firstLine) body += '\n';
    body += trimUnicodeSpace(line);
    end = e;
    p = e + 1;
  }
  out.push_back(block(quoted ? "blockquote" : "p", body, start, end));
  return p;
}

}  // namespace

size_t lineEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  size_t e = text.find('\n', at);
  return e == std::string_view::npos ? text.size() : e;
}

bool mdFence(std::string_view line) { return line.substr(leftSpaces(line)).starts_with("```"); }

bool mdQuoted(std::string_view line) { return line.substr(leftSpaces(line)).starts_with('>'); }

MdHeading mdHeading(std::string_view line) {
  size_t i = leftSpaces(line), hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') hashes++;
  // Seven hashes or a missing space make no heading. "## Title" gives level 2 and text 3.
  if (hashes < 1 || hashes > 6 || i + hashes >= line.size() || line[i + hashes] != ' ') return {};
  return {int(hashes), i + hashes + 1};
}

bool mdRule(std::string_view line) {
  std::string_view t = trimUnicodeSpace(line);
  if (t.size() < 3 || (t[0] != '*' && t[0] != '-' && t[0] != '_')) return false;
  return std::all_of(t.begin(), t.end(), [&](char c) { return c == t[0] || c == ' '; });
}

MdBullet mdBullet(std::string_view line) {
  size_t i = leftSpaces(line);
  if (i + 1 < line.size() && (line[i] == '*' || line[i] == '+' || line[i] == '-') && line[i + 1] == ' ')
    return {"ul", i + 2};
  size_t d = i;
  while (d < line.size() && line[d] >= '0' && line[d] <= '9') d++;
  // "12. x" gives d = 2 and text 4; the number itself isn't kept.
  if (d > i && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ') return {"ol", d + 2};
  return {};
}

void mdHold(DocNode& list) {
  // Depth first without recursion: a node's end is settled once all its kids are.
  struct Frame {
    DocNode* node;
    size_t next;
    size_t latest;
  };
  // An item starts from the end of its own line, a list from 0, as its end so far is just a
  // placeholder.
  auto frameOf = [](DocNode* n) { return Frame{n, 0, n->name == "li" ? n->end : 0}; };
  std::vector<Frame> stack{frameOf(&list)};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.node->kids.size()) {
      // Taken before the push, which may move the stack's frames and leave f dangling.
      DocNode* kid = &f.node->kids[f.next++];
      stack.push_back(frameOf(kid));
      continue;
    }
    f.node->end = f.latest;
    size_t end = f.latest;
    stack.pop_back();
    if (!stack.empty()) stack.back().latest = std::max(stack.back().latest, end);
  }
}

std::vector<DocNode> mdTree(std::string_view text) {
  std::vector<DocNode> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = lineEnd(text, p);
    std::string_view line = text.substr(p, e - p);
    if (blank(line)) {
      p = e + 1;
      continue;
    }
    if (p == 0 && trimUnicodeSpace(line) == "---") {
      // The search starts at the line feed after the first "---", so an empty head closes at once.
      // With no closing line the "---" falls through to the rule test.
      size_t close = text.find("\n---", e);
      if (close != std::string_view::npos) {
        size_t closeEnd = lineEnd(text, close + 1);
        out.push_back(block("head", trimLineFeeds(text.substr(e, close - e)), 0, closeEnd));
        p = closeEnd + 1;
        continue;
      }
    }
    if (line.starts_with("<!--")) {
      // Whatever follows the "-->" on its line is passed over too.
      p = lineEnd(text, commentEnd(text, p)) + 1;
      continue;
    }
    if (mdFence(line)) {
      size_t q = e + 1, bodyEnd = text.size(), end = text.size();
      while (q < text.size()) {
        size_t qe = lineEnd(text, q);
        if (mdFence(text.substr(q, qe - q))) {
          bodyEnd = q;
          end = qe;
          break;
        }
        q = qe + 1;
      }
      // A fence on a last line without a line feed has e + 1 past the end, where substr would
      // throw.
      std::string_view body = e + 1 <= bodyEnd ? text.substr(e + 1, bodyEnd - (e + 1)) : std::string_view();
      while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      out.push_back(block("pre", body, p, end));
      p = end + 1;
      continue;
    }
    if (MdHeading h = mdHeading(line); h.level > 0) {
      out.push_back(block("h" + std::to_string(h.level), trimUnicodeSpace(line.substr(h.text)), p, e));
      p = e + 1;
      continue;
    }
    // Comes before the bullet test, because "* * *" passes both.
    if (mdRule(line)) {
      out.push_back(block("hr", {}, p, e));
      p = e + 1;
      continue;
    }
    if (!mdBullet(line).kind.empty()) {
      p = readList(text, p, out);
      continue;
    }
    p = readBlock(text, p, out);
  }
  return out;
}

}  // namespace torvane
