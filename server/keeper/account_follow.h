#pragma once
// Keeping an account folder in line with the account's listing on the cloud.
#include "keeper/local_accounts.h"

namespace torvane {

// Turns the account folder's loose folders and files into places on the cloud; the commit of the account's keeper.
void adopt(LocalAccount& account);

}  // namespace torvane
