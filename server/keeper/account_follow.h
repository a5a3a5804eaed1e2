#pragma once
// Keeping an account folder in line with the account's listing on the cloud. The work needs the service, which
// the machine side reaches above this layer: it puts its follower here as it starts; until then neither does
// anything.
#include <functional>
#include <memory>

#include "keeper/local_accounts.h"

namespace torvane {

using AccountWork = std::function<void(const std::shared_ptr<LocalAccount>&)>;

// Gives checkouts the new names of their places, clones new places, trashes checkouts of places gone from the
// cloud, then adopts. Runs on the caller's task.
void follow(const std::shared_ptr<LocalAccount>& account);
// Turns the account folder's loose folders and files into places on the cloud; the commit of the account's keeper.
void adopt(const std::shared_ptr<LocalAccount>& account);

// The machine side's follower and adopter, set once as it starts.
void setFollower(AccountWork follower, AccountWork adopter);

}  // namespace torvane
