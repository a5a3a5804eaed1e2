#pragma once
// The machine's local accounts as the service knows them: their listings, kept in the folder for a cold start,
// and the store of an account folder that mixes the listing with what lies on disk.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "keeper/local_accounts.h"
#include "places/store.h"

namespace torvane {

// Registers the account folder of ~/Torvane for the owner with the token, making the folder.
Result<std::shared_ptr<LocalAccount>> addLocalAccount(const std::string& owner, const std::string& token);
// Every folder of ~/Torvane as a local account; with onlyNew, only those not registered yet.
void addLocalAccounts(const std::string& token, bool onlyNew);
// Waits for the first sign-in, then registers every account folder with that token. Run it as a task.
void keepEveryLocalAccount();

// The account's self and rows: the first call loads the listing once (house.json, else the service).
std::pair<Self, std::vector<Row>> recall(LocalAccount& account);
// Asks the service for the account's listing and keeps it; false when no good answer came.
bool fetchRows(LocalAccount& account);
// The names whose rows changed between two listings: new or changed ones in the new order, then the gone ones.
std::vector<std::string> rowsStirred(const std::vector<Row>& old, const std::vector<Row>& now);
// The listing's row of a place name (the part before "@"), account rows aside.
std::optional<Row> entry(LocalAccount& account, const std::string& name);
// The role of the name's row, else the account's own.
std::string role(LocalAccount& account, const std::string& name);
// The account's own role is edit or own.
bool mine(LocalAccount& account);

// An entry of an account folder.
struct Folder {
  std::string name, at, id, remote;
  bool file = false;
};
// The account folder's entries in directory order: no dot names, links or worktrees.
std::vector<Folder> folders(const LocalAccount& account);

// The store of an account folder on the machine.
class LocalAccountStore : public Shut, public Closer, public Copier {
 public:
  LocalAccountStore(std::string root, std::string id, std::shared_ptr<LocalAccount> h)
      : root(std::move(root)), id(std::move(id)), h(std::move(h)) {}
  std::string root, id;
  std::shared_ptr<LocalAccount> h;

  Self self() override;
  Result<std::vector<Row>> list(const std::string& path) override;
  Inner inner(const std::string& path) override;
  Err mkdir(const std::string& path) override;
  Err remove(const std::string& path) override;
  Err move(const std::string& from, const std::string& to) override;
  Err copyFrom(const std::string& name, const std::string& from) override;
  Err askDeleteAccount(const std::string& typed, const std::string& code) override;
  // Whether the name is the service's: on disk, its folder has a torvane.id; else the listing has it.
  bool addressed(const std::string& name);
};

}  // namespace torvane
