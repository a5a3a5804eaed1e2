#pragma once
// A place's history as the "@log" answer shows it: its commits and its chats.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "places/records.h"

namespace torvane {

// A chat's given name, else a glimpse of its first pinned message that is not blank, else "".
std::string chatName(const std::string& name, const std::vector<ChatMessage>& pins);
// The "@log" answer: the store's log records and one record per chat, newest first.
nlohmann::ordered_json history(std::string_view logBytes, const std::vector<ChatMeta>& chats);

}  // namespace torvane
