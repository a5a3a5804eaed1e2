/*
 * Holds the process-wide registry of account folders by root path, and reads an account folder's
 * stamps for change detection. Registration creates or updates an entry; lookups hand out shared
 * pointers, so an account outlives its removal while someone still holds it. The registry's mutex
 * guards the map, and a token update also takes the account's own.
 */
#include "keeper/local_accounts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "keeper/machine.h"
#include "places/git_files.h"

namespace torvane {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<LocalAccount>> byRoot;
};
Registry& registry() {
  static auto* r = new Registry();  // lives for the process
  return *r;
}

}  // namespace

Registered registerLocalAccount(const std::string& root, const std::string& owner, const std::string& token) {
  Registry& reg = registry();
  Registered out;
  std::lock_guard lock(reg.mu);
  auto& slot = reg.byRoot[root];
  if (slot) {
    out.account = slot;
    if (!token.empty()) {
      // Taken while the registry's lock is held, so code that needs both must take them in this
      // order. An empty token leaves the stored one alone.
      std::lock_guard own(slot->mu);
      out.tokenChanged = slot->token != token;
      slot->token = token;
    }
  } else {
    slot = std::make_shared<LocalAccount>();
    slot->root = root;
    slot->id = "@" + owner;
    slot->owner = owner;
    slot->token = token;
    out.account = slot;
    out.fresh = true;
  }
  // Registering and marking the relay under one lock: two registrations never start two relays.
  if (machineAwake() && !slot->heard) {
    // While the machine is not awake this stays false, so a later registration of the same root
    // can still be told to start the relay.
    slot->heard = true;
    out.relay = true;
  }
  return out;
}

void dropLocalAccount(const std::string& root) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.byRoot.erase(root);
}

std::shared_ptr<LocalAccount> localAccountAt(const std::string& folder) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.byRoot.find(folder);
  return it == reg.byRoot.end() ? nullptr : it->second;
}

std::shared_ptr<LocalAccount> localAccountOf(const std::string& owner) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (const auto& [root, account] : reg.byRoot)
    if (account->owner == owner) return account;
  return nullptr;
}

std::vector<std::shared_ptr<LocalAccount>> allLocalAccounts() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  std::vector<std::shared_ptr<LocalAccount>> out;
  for (const auto& [root, account] : reg.byRoot) out.push_back(account);
  return out;
}

std::optional<Stamps> accountStamps(const LocalAccount& account) {
  DIR* d = opendir(account.root.c_str());
  if (!d) return std::nullopt;
  Stamps out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string path = account.root + "/" + name;
    struct stat st {};
    // An entry that vanished since readdir is skipped. A link is stamped as itself, so one that
    // points to a checkout gets no HEAD mixed in.
    if (lstat(path.c_str(), &st) != 0) continue;
    Stamp s = stampOf(st);
    // A commit or a branch switch inside a checkout moves its HEAD: that counts as a change of the account folder.
    struct stat head {};
    if (S_ISDIR(st.st_mode) && stat((gitDirOf(path) + "/HEAD").c_str(), &head) == 0) {
      s.mtime = std::max(s.mtime, stampOf(head).mtime);
      // The later mtime can hide a change in the other; the summed size may still show it: 4096
      // with a 41-byte HEAD gives 4137, with a 24-byte one 4120.
      s.size += int64_t(head.st_size);
    }
    out[name] = s;
  }
  closedir(d);
  return out;
}

std::shared_ptr<LocalAccount> localAccountHolding(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(folder, ec);
  // A path that can't be resolved, such as a missing folder, is used as given. Only the direct
  // parent is looked up: /a/b/c matches root /a/b, not /a.
  if (ec) real = folder;
  return localAccountAt(real.parent_path().string());
}

bool zulls(const std::string& folder) {
  return localAccountHolding(folder) != nullptr || !gitConf(folder, "remote \"torvane\"", "url").empty();
}

}  // namespace torvane
