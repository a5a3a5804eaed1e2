#pragma once
// Finding the local place of an address on the machine, and bringing a place from the service by cloning it when
// it is asked for and not on disk yet.
#include <memory>
#include <string>

#include "base/result.h"
#include "keeper/local_accounts.h"
#include "places/place.h"

namespace torvane {

// The folder (links resolved) as a local place; none when it can't be resolved.
std::shared_ptr<Place> openPlace(const std::string& path);
// The local place of where: an absolute folder, or an account name with an optional "/" place name and "@"
// branch; none when there is none (a place being brought answers none until it lands).
std::shared_ptr<Place> placeHere(const std::string& where, const std::string& token);
// The place name (optionally "@" branch) in the account folder; a missing one is fetched on a task of its own.
std::shared_ptr<Place> placeIn(const std::shared_ptr<LocalAccount>& account, const std::string& name);
// Fetches a place of the account that is not on disk: only one the account may edit.
Err fetchPlace(const std::shared_ptr<LocalAccount>& account, const std::string& name);
// Clones the place into the account folder, once even when several ask at once; no half-made folder is left.
Err bringPlace(const std::shared_ptr<LocalAccount>& account, const std::string& name);

}  // namespace torvane
