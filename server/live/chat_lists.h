#pragma once
// Chat lists, members and hearing.
#include <string>
#include <vector>

namespace torvane {

// The names of the place's people, "*" left out, whose role ranks at least the level; byte order.
std::vector<std::string> membersOf(const std::string& owner, const std::string& name, int level);

}  // namespace torvane
