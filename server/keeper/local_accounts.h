#pragma once
// The machine's local accounts: one folder of ~/Torvane per account the user works with.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keeper/keeper.h"
#include "places/store.h"

namespace torvane {

struct LocalAccount {
  std::string root;  // the account folder, links resolved
  std::string id;    // "@" and the owner: its stream key and keeper id
  std::string owner;

  std::once_flag once;  // the first recall loads the listing
  std::mutex fetching;  // one listing read at a time: a slower, older answer must not replace a newer one
  std::mutex mu;        // guards what follows
  std::string token;    // may be empty
  Self accountSelf;     // the listing's own description
  std::vector<Row> rows;
  bool heard = false;  // the account's cloud relay was started (under the registry's lock)

  std::string tokenNow() {
    std::lock_guard lock(mu);
    return token;
  }
};

// What registering an account at a folder did.
struct Registered {
  std::shared_ptr<LocalAccount> account;
  bool fresh = false;         // a new account
  bool tokenChanged = false;  // its listing must be fetched again
  bool relay = false;         // the machine is awake and the account's relay was not started: start it
};

// Registers the account folder (links resolved) for the owner: a known one takes the token when one is given.
Registered registerLocalAccount(const std::string& root, const std::string& owner, const std::string& token);
// Forgets the account registered at the folder.
void dropLocalAccount(const std::string& root);

// The account registered at exactly that folder; none when no account is.
std::shared_ptr<LocalAccount> localAccountAt(const std::string& folder);
// The first registered account of that owner; none when there is none.
std::shared_ptr<LocalAccount> localAccountOf(const std::string& owner);
// Every registered account.
std::vector<std::shared_ptr<LocalAccount>> allLocalAccounts();
// The account folder's stamps, the tree kind of its keeper; none when the folder can't be read.
std::optional<Stamps> accountStamps(const LocalAccount& account);

// The local account whose folder is the folder's parent (links resolved first); none when no account is.
std::shared_ptr<LocalAccount> localAccountHolding(const std::string& folder);
// The folder belongs to the program: a local account holds it, or its remote "torvane" has a url.
bool zulls(const std::string& folder);

}  // namespace torvane
