#pragma once
// The rules of the chats mount that need no router: who may answer into a chat. The letters that land in chats
// keep to the same rules.
#include <string>
#include <vector>

#include "places/records.h"

namespace torvane {

// The person reads the chat only because something in it was said to everyone: they are no editor of the place,
// hear none of its messages themselves, and some message has "*" among its receivers.
bool overheard(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
               const std::string& who);

}  // namespace torvane
