// The node-path grammar on any text: a split puts the path back together, and steps read as the grammar says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/node_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  // Files are the prefixes whose length is a multiple of three, so every split point is tried.
  auto split = torvane::splitNodePath(path, [](const std::string& p) { return p.size() % 3 == 0; });
  if (split.ok) {
    std::string back = split.file;
    for (const auto& s : split.steps) back += "/" + s;
    size_t a = path.find_first_not_of('/'), b = path.find_last_not_of('/');
    if (back != path.substr(a, b - a + 1)) std::abort();
  }
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    auto step = torvane::stepOf(seg);
    if (step.ok && (step.name.empty() || seg.back() != ']')) std::abort();
    auto node = torvane::nodeStep(seg);
    if (node.ok && !step.ok) std::abort();
    auto measure = torvane::measureStep(seg);
    if (measure.ok) {
      size_t want = measure.name == "t" ? 0 : 4;
      if (want ? measure.numbers.size() != want : measure.numbers.empty() || measure.numbers.size() > 2)
        std::abort();
      for (double v : measure.numbers)
        if (!(v >= 0)) std::abort();
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return 0;
}
