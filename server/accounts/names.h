#pragma once
// Account names and name parts.
#include <string_view>

namespace torvane {

// Not empty; none of "/", "\", "@" or a blank; no leading "."; no "..".
bool validNamePart(std::string_view s);
// A valid name part without any ".", and neither "view" nor "edit".
bool validName(std::string_view s);

}  // namespace torvane
