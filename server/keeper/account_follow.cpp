#include "keeper/account_follow.h"

namespace torvane {

// Until the follower is built a local account folder adopts nothing.
void adopt(LocalAccount& account) {}

}  // namespace torvane
