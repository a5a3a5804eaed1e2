#pragma once
// Chat lists, members and hearing: a person sees a chat from the moment they took part
// in it (wrote, or were named or mailed in it); a member also hears what was said to
// everyone.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "live/chat_files.h"

namespace torvane {

// What the person hears of the messages: from the first one they wrote or were
// addressed in, everything; before it, with member set, only what was said to "*".
std::vector<ChatMessage> heardBy(const std::vector<ChatMessage>& messages, const std::string& person, bool member);

struct Heard {
  std::vector<ChatMessage> messages;
  bool may = false;  // the person may see the chat
};
// heardBy with the member rule for people who may view the place; a chat with no
// message shows only to its author.
Heard heardIn(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
              const std::string& person, const ChatMeta& meta);

// The chats of a chats folder: newest updated first, ties by creation.
std::vector<ChatMeta> listChats(const std::string& chatsFolder);

// When a person last saw a chat, in ms (0: never). The chat digests keep these marks.
using SawUpTo = std::function<int64_t(const std::string& owner, const std::string& name, const std::string& chat,
                                      const std::string& person)>;
// The chats of a place (an empty name: the account space) that the reader hears, each
// filled for that reader; newest updated first. Without saw marks every chat counts as unseen.
std::vector<ChatMeta> placeChatList(const std::string& owner, const std::string& name, const std::string& reader,
                                    const SawUpTo& saw = nullptr);

// The chat waits on the reader (the `yours` flag). messages are those the reader hears;
// seen and now are in ms.
bool waitsOn(const std::vector<ChatMessage>& messages, const std::string& reader, int64_t seen, int64_t now,
             const ChatMeta& meta);

struct Addressed {
  std::vector<std::string> names;  // lower-cased; "*" for everyone
  std::string rest;                // the text without its leading addressees, trimmed
};
// The addressees of a message's text. Leading addresses count only when a person wrote
// it (byPerson); `known` are the words that address everyone. "@name" mentions anywhere
// count for anyone.
Addressed addressed(const std::string& text, bool byPerson, const std::vector<std::string>& known);

}  // namespace torvane
