#pragma once
// The form of the random ids that places, chats, messages and sessions carry.
#include <string_view>

namespace torvane {

// The text has the form of an id: 8-4-4-4-12 lower-case hex digits.
bool isID(std::string_view text);

}  // namespace torvane
