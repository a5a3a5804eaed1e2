#pragma once
// The machine's local accounts: one folder of ~/Torvane per account the user works with.
#include <memory>
#include <optional>
#include <string>

#include "keeper/keeper.h"

namespace torvane {

struct LocalAccount {
  std::string root;  // the account folder, links resolved
  std::string id;    // "@" and the owner: its stream key and keeper id
  std::string owner;
  std::string token;  // may be empty
};

// The account registered at exactly that folder; none when no account is.
std::shared_ptr<LocalAccount> localAccountAt(const std::string& folder);
// The account folder's stamps, the tree kind of its keeper; none when the folder can't be read.
std::optional<Stamps> accountStamps(const LocalAccount& account);

// The local account whose folder is the folder's parent (links resolved first); none when no account is.
std::shared_ptr<LocalAccount> localAccountHolding(const std::string& folder);
// The folder belongs to the program: a local account holds it, or its remote "torvane" has a url.
bool zulls(const std::string& folder);

}  // namespace torvane
