#pragma once
// Notices of chats: the logged chat event, waits and work.
#include <string>

#include "live/presence.h"

namespace torvane {

// The work notice of the record's chat.
void workMoved(const std::string& key, const HereAt& record);

}  // namespace torvane
