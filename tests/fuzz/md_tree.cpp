// The Markdown reader on any bytes: it answers, blocks follow one another, every node lies inside its parent and
// the text, only lists have kids, and no tree is deeper than the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/docs/md_tree.h"

namespace {

bool isList(const torvane::DocNode& n) { return n.name == "ul" || n.name == "ol"; }

void check(const std::vector<torvane::DocNode>& nodes, size_t from, size_t to, size_t depth, bool inList) {
  if (depth > torvane::kDocDepth) std::abort();
  size_t after = from;
  for (const auto& n : nodes) {
    if (n.start < after || n.start > n.end || n.end > to || n.name.empty()) std::abort();
    if (inList != (n.name == "li")) std::abort();
    if (!n.kids.empty() && !isList(n) && n.name != "li") std::abort();
    if (isList(n) && n.kids.empty()) std::abort();
    check(n.kids, n.start, n.end, depth + 1, isList(n));
    after = n.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(torvane::mdTree(text), 0, size, 1, false);
  for (size_t p = 0; p <= size;) {
    size_t e = torvane::lineEnd(text, p);
    if (e < p || e > size) std::abort();
    std::string_view line = text.substr(p, e - p);
    auto h = torvane::mdHeading(line);
    if (h.level < 0 || h.level > 6 || h.text > line.size()) std::abort();
    auto b = torvane::mdBullet(line);
    if (b.text > line.size()) std::abort();
    p = e + 1;
  }
  return 0;
}
