#pragma once
// Roles at a place: "" < see < view < edit < own.
#include <string>

namespace torvane {

enum RoleLevel { levelNone = 0, levelSee = 1, levelView = 2, levelEdit = 3, levelOwn = 4 };

// Whether who has at least the level at the place (an empty name asks about the
// account space; empty owner and name about the instance place).
bool mayAt(const std::string& who, const std::string& owner, const std::string& name, int level);

}  // namespace torvane
