#pragma once
// Unicode white space, for trimming the texts of document nodes: a non-breaking space or an ideographic space
// at the end of a heading is as invisible to its reader as a plain one.
#include <string_view>

namespace torvane {

// The code points of Unicode's White_Space property.
bool isUnicodeSpace(char32_t c);
// The text without Unicode white space at either end; bytes that are no UTF-8 are never white space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace torvane
