#include "live/chat_files.h"

#include "places/git_files.h"
#include "places/repos.h"

namespace torvane {

std::string chatsDir(const std::string& owner, const std::string& name) {
  std::string dir = placeDir(owner, name);
  return dir.empty() ? "" : chatsDirAt(dir);
}

std::string chatsDirAt(const std::string& folder) { return backstageOf(folder) + "/.chats"; }

}  // namespace torvane
