#pragma once
// Changes to chats' files, counted: every write, move or removal through a chat store marks its chat, so that
// what was read of a chat can be kept until the chat changes again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvane {

// A folder by its identity on disk, whatever path reached it: its device, its inode and when it was made, so that
// a folder made anew where one was removed is another folder even when it gets the same inode.
struct FolderID {
  uint64_t dev = 0, ino = 0;
  int64_t bornSec = 0;
  uint32_t bornNsec = 0;
  bool born = false;  // the file system tells when the folder was made
  auto operator<=>(const FolderID&) const = default;
};
std::optional<FolderID> folderID(const std::string& path);

// The count of changes marked so far; a read that began at this count saw every change marked before it.
uint64_t chatMarks();
// Marks a change of the chat in the chats folder; nothing when the folder is not there.
void chatChanged(const std::string& chatsFolder, const std::string& chatID);
// The chats of the folder whose last marked change came after the count, each once.
std::vector<std::string> chatsChangedSince(const FolderID& chatsFolder, uint64_t count);

}  // namespace torvane
