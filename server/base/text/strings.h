#pragma once
// Small text helpers shared everywhere.
#include <string>
#include <string_view>

namespace torvane {

// The text without white space at either end.
std::string trimSpace(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string lowerASCII(std::string_view s);

}  // namespace torvane
