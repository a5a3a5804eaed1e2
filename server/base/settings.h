#pragma once
// Settings come from environment variables only; defaults are compiled in.
#include <string>

namespace torvane {

// The variable's value, or the default when it is unset or empty.
std::string setting(const char* name, const std::string& fallback = "");
// The variable's value, empty when unset.
std::string envText(const char* name);

}  // namespace torvane
