/*
 * Values are read from the process environment on every call and nothing is cached.
 */
#include "base/settings.h"

#include <cstdlib>

namespace torvane {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset name, which std::string must not be built from.
  return v ? std::string(v) : std::string();
}

std::string setting(const char* name, const std::string& fallback) {
  std::string v = envText(name);
  return v.empty() ? fallback : v;
}

}  // namespace torvane
