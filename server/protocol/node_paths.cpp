#include "protocol/node_paths.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text/strings.h"
#include "protocol/names.h"

namespace torvane {
namespace {

std::vector<std::string> segmentsOf(std::string_view p) {
  std::vector<std::string> out;
  for (;;) {
    size_t slash = p.find('/');
    out.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// A plain decimal floating-point number, all of the text; a leading "+" is taken as a reader of such numbers does.
std::optional<double> numberOf(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Step stepOf(std::string_view step) {
  size_t open = step.find('[');
  if (open == std::string_view::npos || open == 0 || step.size() < open + 2 || step.back() != ']') return {};
  return {std::string(step.substr(0, open)), std::string(step.substr(open + 1, step.size() - open - 2)), true};
}

NodeStep nodeStep(std::string_view step) {
  Step s = stepOf(step);
  if (!s.ok) return {};
  std::string_view digits = s.inner;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {};
  size_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size() || index > size_t(std::numeric_limits<int64_t>::max()))
    return {};
  return {lowerText(s.name), index, true};
}

MeasureStep measureStep(std::string_view step) {
  Step s = stepOf(step);
  if (!s.ok || (s.name != "t" && s.name != "xywh")) return {};
  std::vector<double> numbers;
  std::string_view rest = s.inner;
  for (;;) {
    size_t comma = rest.find(',');
    auto v = numberOf(rest.substr(0, comma));
    if (!v || std::isnan(*v) || *v < 0) return {};
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (s.name == "t") {
    if (numbers.size() > 2 || (numbers.size() == 2 && numbers[1] < numbers[0])) return {};
  } else if (numbers.size() != 4 || !(numbers[2] > 0) || !(numbers[3] > 0)) {
    return {};
  }
  return {s.name, std::move(numbers), true};
}

NodeSplit splitNodePath(std::string_view path, const std::function<bool(const std::string&)>& isFile) {
  std::string trimmed = trimSlashes(path);
  if (trimmed.empty()) return {};
  auto segments = segmentsOf(trimmed);
  for (size_t n = segments.size(); n > 0; n--) {
    std::string prefix;
    for (size_t i = 0; i < n; i++) prefix += (i ? "/" : "") + segments[i];
    if (!isFile(prefix)) continue;
    return {std::move(prefix), std::vector<std::string>(segments.begin() + long(n), segments.end()), true};
  }
  return {};
}

NodePath nodePathAt(Store& store, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view last = path.substr(slash + 1);
  if (!nodeStep(last).ok && !measureStep(last).ok) return {};
  if (store.isFile(trimSlashes(path))) return {};
  return {true, splitNodePath(path, [&](const std::string& p) { return store.isFile(p); })};
}

}  // namespace torvane
