#include "accounts/roles.h"

namespace torvane {

// Until people lists are read nobody is let see anything.
bool mayAt(const std::string& who, const std::string& owner, const std::string& name, int level) { return false; }

}  // namespace torvane
