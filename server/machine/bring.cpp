/*
 * Turns an address into a local place, cloning the place from the service when its folder is
 * missing. placeHere sorts out the address and account, placeIn the folder and branch, and
 * openPlace makes the place object. A missing folder starts fetchPlace on its own task, which
 * checks the right to edit and calls bringPlace. The clone is built under a temporary name and
 * renamed when complete, so the final path never shows a half-made clone.
 */
#include "machine/bring.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/fs/path_kinds.h"
#include "base/test_pause.h"
#include "base/text/strings.h"
#include "keeper/account_follow.h"
#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "live/events.h"
#include "machine/local_accounts.h"
#include "machine/local_place.h"
#include "machine/service_client.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/names.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

std::string randomDigits() {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen());
}

// Whatever happens, the gate opens and the temporary goes when the bringing ends.
struct Bringing {
  std::string gate, temporary;
  // The temporary goes before the gate opens, so callers waiting at the gate look only after the
  // cleanup.
  ~Bringing() {
    if (!temporary.empty()) {
      std::error_code ec;
      fs::remove_all(temporary, ec);
    }
    cloneGates().open(gate);
  }
};

}  // namespace

std::shared_ptr<Place> openPlace(const std::string& path) {
  std::error_code ec;
  std::string real = fs::canonical(path, ec).string();
  if (ec) return nullptr;
  // The id comes from the resolved path, so a folder reached through different links gets the same
  // one.
  std::string id = localID(real);
  attend(id);
  return localPlaceAt(real, id);
}

std::shared_ptr<Place> placeHere(const std::string& where, const std::string& token) {
  std::string at = where;
  if (at.empty()) {
    if (token.empty()) return nullptr;
    at = whoOf(token);
    if (at.empty()) return nullptr;
  }
  if (at[0] == '/') return openPlace(at);
  // "ann/notes@dev" splits into account "ann" and rest "notes@dev"; "ann" alone leaves the rest
  // empty and answers the account's own root.
  auto [account, rest] = cutFirst(at, '/');
  // The account part becomes a folder's name: only a valid name part may, before any path is made of it.
  if (!validNamePart(account)) return nullptr;
  // An account unknown here and without a folder is added only if the service finds the address
  // with the caller's token.
  if (!localAccountOf(account) && !isFolder(torvaneDir() + "/" + account)) {
    if (token.empty() || cloudSeek(at, token).empty()) return nullptr;
  }
  auto added = addLocalAccount(account, token);
  if (!added.ok()) return nullptr;
  auto& a = *added;
  if (!rest.empty()) return placeIn(a, rest);
  return localPlaceAt(a->root, a->id);
}

std::shared_ptr<Place> placeIn(const std::shared_ptr<LocalAccount>& account, const std::string& name) {
  if (newPlaceName(name)) return nullptr;
  std::string base = baseOf(name);
  std::string folder = account->root + "/" + base;
  if (!pathThere(folder)) {
    // The caller gets none at once and the task's error is dropped; asking again after the clone
    // lands finds the folder.
    go([account, base] { fetchPlace(account, base); });
    return nullptr;
  }
  std::string branch = branchOf(name);
  if (branch.empty()) return openPlace(folder);
  if (gitHead(folder) == branch || onBranch(folder, branch)) return openPlace(folder);
  return nullptr;
}

Err fetchPlace(const std::shared_ptr<LocalAccount>& account, const std::string& name) {
  if (!mine(*account)) {
    // For an account that isn't this machine's own, the role must come from rows fetched just now;
    // if fetching fails, the place is refused rather than judged by older rows.
    bool fresh = fetchRows(*account);
    if (!fresh || roleRank(role(*account, name)) < levelEdit) return Error(noSuchPath);
  }
  follow(account);
  return bringPlace(account, name);
}

Err bringPlace(const std::shared_ptr<LocalAccount>& account, const std::string& name) {
  std::string folder = account->root + "/" + name;
  if (pathThere(folder)) return std::nullopt;
  if (gitFound().empty()) return Error(noSuchPath);
  auto held = cloneGates().wait(folder);
  // Another caller is already cloning this folder: wait for its gate, then judge its success by
  // whether the folder exists.
  if (held.taken) {
    held.opened.wait();
    return pathThere(folder) ? std::nullopt : Err(Error(noSuchPath));
  }
  // From here on each return opens the gate, failures included.
  Bringing bringing{folder, ""};
  std::string id;
  // Without a row of exactly this name the id stays empty, and the clone's torvane.id is written
  // empty.
  if (auto row = entry(*account, name); row && row->name == name) id = row->id;
  // Beside the final folder, so the rename normally stays within one file system and happens in
  // one step.
  std::string temporary = account->root + "/.clone-" + randomDigits();
  if (::mkdir(temporary.c_str(), 0755) != 0) return Error(noSuchPath);
  // Set only once mkdir has made the folder, so a folder that already had this name is never
  // removed.
  bringing.temporary = temporary;
  std::string url = serviceURL() + "/" + account->owner + "/" + name + ".git";
  GitOpts opts;
  // The machine's token goes to the service alone, in the environment: never on a command line, never kept.
  std::string token = account->tokenNow();
  if (token.empty()) token = signedIn();
  if (!token.empty()) {
    opts.env = {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http." + serviceURL() + "/.extraHeader",
                "GIT_CONFIG_VALUE_0=Authorization: " + token};
  }
  auto cloned = gitAt(account->root, {"clone", "-q", "-o", "torvane", "-c", "torvane.id=" + id, url, temporary}, opts);
  // A folder that appeared during the clone is left alone; this clone is discarded and the call
  // answers noSuchPath.
  if (!cloned.second || pathThere(folder)) return Error(noSuchPath);
  testPause("clone", folder);
  if (::rename(temporary.c_str(), folder.c_str()) != 0) return Error(noSuchPath);
  // The temporary path no longer exists after the rename, so the cleanup has nothing to do.
  bringing.temporary.clear();
  idGates().open(localID(folder));
  emit(account->id, "tree", {{"paths", std::vector<std::string>{name}}});
  return std::nullopt;
}

}  // namespace torvane
