// The line reader on any bytes: it answers, lines follow one another inside the text, children are one level
// deep inside their parent, and a setting's value is trimmed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/docs/line_tree.h"
#include "base/docs/md_tree.h"
#include "base/docs/white_space.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t after = 0;
  for (const auto& n : torvane::lineTree(text)) {
    if (n.name != "line" || n.start < after || n.start >= n.end || n.end > size) std::abort();
    size_t kidAfter = n.start;
    for (const auto& k : n.kids) {
      if (k.name != "line" || !k.kids.empty() || k.start < kidAfter || k.start >= k.end || k.end > n.end) std::abort();
      kidAfter = k.end;
    }
    if (!n.kids.empty() && (!n.text.empty() || n.end != n.kids.back().end)) std::abort();
    after = n.end;
  }
  for (size_t p = 0; p <= size;) {
    size_t e = torvane::lineEnd(text, p);
    if (auto value = torvane::settingOf(text.substr(p, e - p))) {
      if (torvane::trimUnicodeSpace(*value) != *value) std::abort();
    }
    p = e + 1;
  }
  return 0;
}
