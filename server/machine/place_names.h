#pragma once
// Latin names for new places and folders.
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvane {

// ASCII letters, digits, "." and "_" stay; letters of the app's Latin table become
// their Latin; Hebrew points and marks go; anything else is "-". Runs of "-" or of
// "." become one "-", and "-" and "." are trimmed from both ends.
std::string latin(std::string_view name);
// latin, or "Folder" when that is empty.
std::string latinName(std::string_view name);
// A place's name (with an optional "@branch") that is its own Latin form.
Err newPlaceName(std::string_view name);

}  // namespace torvane
