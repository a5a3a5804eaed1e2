#include "keeper/account_follow.h"

namespace torvane {

// Until the follower is built an account folder follows nothing and adopts nothing.
void follow(const std::shared_ptr<LocalAccount>& account) {}

void adopt(LocalAccount& account) {}

}  // namespace torvane
