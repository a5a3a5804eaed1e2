#include "live/chat_store.h"

#include "live/chat_changes.h"
#include "live/chat_files.h"
#include "live/chat_notices.h"

namespace torvane {

Err ChatStore::put(const std::string& path, BodyReader& r) {
  auto chat = chatFile(path);
  if (!chat.ok) return DiskStore::put(path, r);
  std::string chats = chatsDirAt(root);
  if (chat.rest == "chat.json") {
    // The record is merged, never replaced by what was sent: its author stays.
    Err err = mergeChatMeta(chats, chat.chat, r);
    chatChanged(chats, chat.chat);
    if (!err) emitChat(id, chat.chat);
    return err;
  }
  Err err = DiskStore::put(path, r);
  chatChanged(chats, chat.chat);
  if (err) return err;
  // Bookkeeping after the message is kept; its failures don't undo the put.
  endSaidDraft(chats, chat.chat, chat.rest);
  tallyChat(chats, chat.chat, isMessageName(chat.rest) || chat.rest.rfind("drafts/", 0) == 0);
  emitChat(id, chat.chat);
  return std::nullopt;
}

Err ChatStore::remove(const std::string& path) {
  Err err = DiskStore::remove(path);
  auto chat = chatFile(path);
  if (chat.ok) chatChanged(chatsDirAt(root), chat.chat);
  if (chat.ok && !err) emitChat(id, chat.chat);
  return err;
}

Err ChatStore::move(const std::string& from, const std::string& to) {
  Err err = DiskStore::move(from, to);
  for (const std::string& path : {from, to})
    if (auto chat = chatFile(path); chat.ok) chatChanged(chatsDirAt(root), chat.chat);
  return err;
}

}  // namespace torvane
