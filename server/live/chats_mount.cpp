/*
 * Tests a reader in three steps, each able to end with false: no message goes to "*", some message
 * reaches them by itself, or they may edit the place.
 */
#include "live/chats_mount.h"

#include <algorithm>

#include "live/chat_lists.h"
#include "places/roles.h"

namespace torvane {

bool overheard(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
               const std::string& who) {
  bool toAll = std::any_of(messages.begin(), messages.end(),
                           [](const ChatMessage& m) { return std::find(m.to.begin(), m.to.end(), "*") != m.to.end(); });
  if (!toAll) return false;
  if (!heardBy(messages, who, false).empty()) return false;
  return !mayAt(owner, name, who, levelEdit);
}

}  // namespace torvane
