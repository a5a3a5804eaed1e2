/*
 * Numbers marked changes with one process-wide count and keeps, per folder, the last number of
 * each marked chat. Marking a chat again moves it to the newest end of its folder's order. A
 * reader that takes the count before it reads can later ask which chats were marked since.
 */
#include "live/chat_changes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace torvane {
namespace {

struct FolderChanges {
  std::unordered_map<std::string, uint64_t> at;  // chat -> the count of its last change
  std::map<uint64_t, std::string> order;         // and back, oldest first
};
struct Changes {
  std::mutex mu;
  uint64_t count = 0;
  std::map<FolderID, FolderChanges> folders;
};
// Process-wide, and never destroyed: threads may still write chats while the process exits.
Changes& changes = *new Changes();

}  // namespace

std::optional<FolderID> folderID(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
    return std::nullopt;
  FolderID id;
  id.dev = uint64_t(st.stx_dev_major) << 32 | st.stx_dev_minor;
  id.ino = st.stx_ino;
  // Not every file system tells a birth time; without one, device and inode alone tell folders
  // apart.
  if (st.stx_mask & STATX_BTIME) {
    id.born = true;
    id.bornSec = st.stx_btime.tv_sec;
    id.bornNsec = st.stx_btime.tv_nsec;
  }
  return id;
}

uint64_t chatMarks() {
  std::lock_guard<std::mutex> lock(changes.mu);
  return changes.count;
}

void chatChanged(const std::string& chatsFolder, const std::string& chatID) {
  auto folder = folderID(chatsFolder);
  if (!folder) return;
  std::lock_guard<std::mutex> lock(changes.mu);
  FolderChanges& f = changes.folders[*folder];
  uint64_t& at = f.at[chatID];
  // Counts start at 1, so zero means a chat just added here, with no older entry to drop.
  if (at) f.order.erase(at);
  at = ++changes.count;
  f.order.emplace(at, chatID);
}

std::vector<std::string> chatsChangedSince(const FolderID& chatsFolder, uint64_t count) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(changes.mu);
  auto folder = changes.folders.find(chatsFolder);
  if (folder == changes.folders.end()) return out;
  // The count itself is left out: with A marked 1, B 2 and A again 3, asking since 1 gives B, A
  // and since 2 gives A.
  for (auto it = folder->second.order.upper_bound(count); it != folder->second.order.end(); ++it)
    out.push_back(it->second);
  return out;
}

}  // namespace torvane
