#pragma once
// Small text helpers shared everywhere.
#include <string>
#include <string_view>

namespace torvane {

// The text without white space at either end.
std::string trimSpace(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string lowerASCII(std::string_view s);
// The bytes as lower-case hex digits, two a byte.
std::string hexOf(std::string_view bytes);
// n bytes from the system's secure random source, as 2n lower-case hex digits.
std::string randHex(size_t n);

}  // namespace torvane
