// The markup reader on any bytes: it answers, and every node lies inside the text and inside its parent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/docs/html_tree.h"

namespace {

void check(const std::vector<torvane::DocNode>& nodes, size_t from, size_t to, size_t depth) {
  if (depth > torvane::kDocDepth) std::abort();
  for (const auto& n : nodes) {
    if (n.start < from || n.start > n.end || n.end > to || n.name.empty()) std::abort();
    check(n.kids, n.start, n.end, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(torvane::htmlTree(text), 0, size, 1);
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    auto tag = torvane::htmlOpenTag(text, at);
    if (tag.end > size || tag.end <= at) std::abort();
  }
  torvane::decodeCharRefs(text);
  return 0;
}
