#pragma once
// Names of accounts, places and folders: the rules they follow and their Latin forms.
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvane {

// Not empty; none of "/", "\", "@" or a blank; no leading "."; no "..".
bool validNamePart(std::string_view s);
// A valid name part without any ".", and neither "view" nor "edit".
bool validName(std::string_view s);

// ASCII letters, digits, "." and "_" stay; letters of the app's Latin table become
// their Latin; Hebrew points and marks go; anything else is "-". Runs of "-" or of
// "." become one "-", and "-" and "." are trimmed from both ends.
std::string latin(std::string_view name);
// latin, or "Folder" when that is empty.
std::string latinName(std::string_view name);
// A place's name (with an optional "@branch") that is its own Latin form.
Err newPlaceName(std::string_view name);

// The first letter of each key of the app's core/latin.json to its value, made by
// loadLatinLetters at start. Fails with "src/core/latin.json says no letters" when
// the file does not hold a JSON object of strings with at least one entry.
Err loadLatinLetters();
const std::map<char32_t, std::string>& latinLetters();

}  // namespace torvane
