#include "live/chat_lists.h"

#include "accounts/roles.h"

namespace torvane {

std::vector<std::string> membersOf(const std::string& owner, const std::string& name, int level) {
  std::vector<std::string> out;
  for (const auto& [who, word] : peopleOf(owner, name))
    if (who != "*" && roleRank(word) >= level) out.push_back(who);
  return out;  // the map is already in byte order
}

}  // namespace torvane
