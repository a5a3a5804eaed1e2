#pragma once
// Names as people read them: case folded by code point, and in their natural order.
#include <string>
#include <string_view>

namespace torvane {

// Each code point lower-cased by the standard simple mapping (one code point to
// one). Bytes that are not UTF-8 pass through unchanged.
std::string lowerText(std::string_view text);

// The Hebrew final letters (ך ם ן ף ץ) as their ordinary forms; any other code point as it is.
char32_t plainFinal(char32_t c);

// The code points by which names compare: lower-cased, final letters made plain,
// Hebrew points and cantillation marks left out. Bytes that are not UTF-8 count as U+FFFD.
std::u32string nameKey(std::string_view name);

// Natural order: name keys compared point by point, except that runs of ASCII
// digits compare as numbers (file9 before file10, File2 equal to file02). Equal
// names answer false both ways, so callers sort stably.
bool lessName(std::string_view a, std::string_view b);

}  // namespace torvane
