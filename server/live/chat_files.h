#pragma once
// Chats kept as files in a place's backstage.
#include <string>

namespace torvane {

// The chats folder of a place or account space (an empty name): ".chats" in its backstage.
std::string chatsDir(const std::string& owner, const std::string& name);
std::string chatsDirAt(const std::string& folder);

}  // namespace torvane
