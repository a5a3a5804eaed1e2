#pragma once
// Keeping an account folder in line with the account's listing on the cloud.
#include <memory>

#include "keeper/local_accounts.h"

namespace torvane {

// Brings the account folder in line with the account's listing: renamed, new and deleted places, then adopt.
void follow(const std::shared_ptr<LocalAccount>& account);
// Turns the account folder's loose folders and files into places on the cloud; the commit of the account's keeper.
void adopt(LocalAccount& account);

}  // namespace torvane
