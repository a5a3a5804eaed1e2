#pragma once
// Line files (".people", ".domains") and people lists: one entry a line, key first.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/store.h"

namespace torvane {

// Each account line followed by the account's e-mail address.
std::string withEmails(std::string_view bytes);
// Sets ".people" lines; the owner's own line is refused.
Err members(const PlaceLoc& at, const std::map<std::string, std::string>& changes);
bool keeps(const PlaceLoc& at, const std::string& key);
bool outranks(const PlaceLoc& at, const std::string& person, const std::string& lineRest);
// A new account takes the invitations waiting for its address.
void claimInvites(const std::string& email, const std::string& name);
// The instance place's history of places made and people joined, as JSON.
std::string peopleLog();
// The rows of every place anyone may see that has a live domain and whose owner has an e-mail address.
std::vector<Row> listPublicPlaces();

}  // namespace torvane
