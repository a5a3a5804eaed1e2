#pragma once
// Chats kept as files in a place's backstage: CHATS/ID/chat.json describes a chat,
// CHATS/ID/TS-MSGID.json holds one message each, CHATS/ID/drafts/PERSON a person's
// unsent draft. Other files in a chat folder belong to their writers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/result.h"
#include "live/presence.h"
#include "places/records.h"

namespace torvane {

// A message file name: 13 digits of ms, "-", the message id, ".json".
bool isMessageName(std::string_view name);
// ".chats/ID/" and the message's file name.
std::string messagePath(const std::string& chatID, const ChatMessage& m);

struct DraftPath {
  bool draft = false;   // the path is "drafts" or lies in it
  bool theirs = false;  // it is the person's own draft
};
// For a path inside a chat folder. A draft named "", "." or ".." is nobody's.
DraftPath theirDraft(std::string_view pathInsideChat, const std::string& who);

// The chat's description with its id set; none when chat.json is missing or does not decode.
std::optional<ChatMeta> readChatMeta(const std::string& chatsFolder, const std::string& chatID);
// Every message file of the chat that decodes, in name order (time order).
std::vector<ChatMessage> readChatMessages(const std::string& chatsFolder, const std::string& chatID);
// The description and the messages as one look at the chat's folder finds them.
struct ChatRead {
  std::optional<ChatMeta> meta;
  std::vector<ChatMessage> messages;
  bool drafts = false;  // the folder holds something named "drafts"
};
ChatRead readChat(const std::string& chatsFolder, const std::string& chatID);
// The person's draft when it decodes and has words.
std::optional<ChatMessage> draftOf(const std::string& chatsFolder, const std::string& chatID,
                                   const std::string& person);
// After a message file was written: the draft of its author ends. Only a regular file
// named by a plain author is removed; anything else there is left alone.
void endSaidDraft(const std::string& chatsFolder, const std::string& chatID, const std::string& rest);

// Merges a posted chat.json into the stored one: every sent key is set, a stored author
// stays, "created" and "updated" are filled when missing, "id" is never kept. A body that
// is not a JSON object changes nothing and is the answer.
Err mergeChatMeta(const std::string& chatsFolder, const std::string& chatID, BodyReader& body);
// The merge rule itself over given fields (an object).
Err mergeMeta(const std::string& chatsFolder, const std::string& chatID, const nlohmann::json& fields);
// Recounts the stored "updated" after a write in the chat; with opens, a chat without a
// description first gets one with state "open".
void tallyChat(const std::string& chatsFolder, const std::string& chatID, bool opens);
// The description with its derived fields made from the messages: updated, agents, pins, last.
ChatMeta tallied(const std::vector<ChatMessage>& messages, ChatMeta meta);

// A write through a place's store, as the store's put sees it.
using StoreWrite = std::function<Err(const std::string& path, std::string_view bytes)>;
// Says a message in a chat through a store: with fields (an object), first the chat's
// chat.json with state "open" and created = the message's ts; then the message file.
// Write errors are not reported.
void say(const StoreWrite& write, const std::string& chatID, const std::optional<nlohmann::json>& fields,
         const ChatMessage& message);

// Readers of a message that the chats, lists and letters share.
// The `to` entries that are neither "*" nor e-mail addresses, lower-cased, in order.
std::vector<std::string> namesIn(const ChatMessage& m);
// The last message that passes the filter (none: every one) and has words.
const ChatMessage* lastOf(const std::vector<ChatMessage>& messages,
                          const std::function<bool(const ChatMessage&)>& filter = nullptr);

// White space collapsed to single blanks; past n characters, the first n and "…".
std::string glimpse(std::string_view text, size_t n);

}  // namespace torvane
