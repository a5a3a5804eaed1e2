#include "protocol/address.h"

namespace torvane {

PlaceParts placeParts(std::string_view p) {
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  size_t a = p.find('/');
  if (a == std::string_view::npos) return {};
  size_t b = p.find('/', a + 1);
  if (b == std::string_view::npos) return {};
  std::string_view key = p.substr(0, a), who = p.substr(a + 1, b - a - 1), rest = p.substr(b + 1);
  if (key.find_first_of(".~") == std::string_view::npos || who.empty()) return {};
  return {std::string(key), std::string(who), std::string(rest), true};
}

}  // namespace torvane
