#pragma once
// Notices of chats: the logged `chat` event, the unlogged `waits` notice to the chat's
// hearers on their other streams, and the `work` notice of the agents at work on a chat.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "live/presence.h"

namespace torvane {

// After a write or delete of a chat path of the store whose stream key this is (a place
// or branch id, or "@" and an account).
void emitChat(const std::string& key, const std::string& chatID);

using KeyFilter = std::function<bool(const std::string& key)>;
// Sends the text, unlogged, to every subscriber on every key the filter accepts (none:
// all keys) whose reader hears the chat of the place (an empty name: the account space).
void tellHearers(const std::string& owner, const std::string& name, const std::string& chatID, const std::string& text,
                 const KeyFilter& filter = nullptr);
// The same with a text for each reader (null: none for that reader).
using ReaderText = std::function<std::shared_ptr<const std::string>(const std::string& who)>;
void tellHearers(const std::string& owner, const std::string& name, const std::string& chatID,
                 const ReaderText& textFor, const KeyFilter& filter = nullptr);

// The `waits` notice on every stream but the place's own and its owner's account stream.
void waitsMoved(const std::string& owner, const std::string& name, const std::string& chatID,
                const std::string& placeKey);

// Chat id -> the seated agents (rows with both agent and chat) on the place's streams;
// with an empty name, on the owner's account stream.
std::map<std::string, std::vector<HereRow>> atWork(const std::string& owner, const std::string& name);

// The work notice of the record's chat.
void workMoved(const std::string& key, const HereAt& record);

}  // namespace torvane
