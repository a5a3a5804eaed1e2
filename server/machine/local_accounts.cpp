#include "machine/local_accounts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs/atomic.h"
#include "base/fs/path_kinds.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "keeper/account_follow.h"
#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "keeper/tree_kinds.h"
#include "live/events.h"
#include "machine/account_follow.h"
#include "machine/bring.h"
#include "machine/relays.h"
#include "machine/service_client.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/names.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"
#include "protocol/cards.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

std::string houseFile(const LocalAccount& a) { return a.root + "/.zull/house.json"; }

// The listing as the service answers it; none when it is no contents.
std::optional<Contents<Row>> contentsOf(const std::string& bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (j.contains("rows") && !j["rows"].is_array()) return std::nullopt;
  Contents<Row> c;
  from_json(j, c);
  return c;
}

// "no such path" for every cloud failure of the store's operations.
Err noPath() { return Error(noSuchPath); }

}  // namespace

Result<std::shared_ptr<LocalAccount>> addLocalAccount(const std::string& owner, const std::string& token) {
  std::string folder = torvaneDir() + "/" + owner;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error("make " + folder + ": " + ec.message());
  fs::permissions(folder, fs::perms(0755), ec);
  std::string root = fs::canonical(folder, ec).string();
  if (ec) return Error("resolve " + folder + ": " + ec.message());
  std::string id = "@" + owner;
  recordLocalID(root, id);
  Registered got = registerLocalAccount(root, owner, token);
  if (got.relay) go([id, root] { relayAccount(id, root); });
  if (got.tokenChanged) fetchRows(*got.account);
  if (got.fresh) attend(id);
  else go([id] { integrate(id); });
  return got.account;
}

void addLocalAccounts(const std::string& token, bool onlyNew) {
  std::string dir = torvaneDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(d);
  for (const auto& name : names) {
    if (onlyNew) {
      std::error_code ec;
      std::string real = fs::canonical(dir + "/" + name, ec).string();
      if (ec || localAccountAt(real)) continue;
    }
    auto got = addLocalAccount(name, token);
    if (!got.ok()) logf("local account %s: %s", name.c_str(), got.error().text().c_str());
  }
}

void keepEveryLocalAccount() {
  firstSignIn().wait();
  addLocalAccounts(signedIn(), false);
}

std::pair<Self, std::vector<Row>> recall(LocalAccount& account) {
  std::call_once(account.once, [&] {
    std::ifstream in(houseFile(account), std::ios::binary);
    if (in) {
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (auto c = contentsOf(bytes.str())) {
        std::lock_guard lock(account.mu);
        account.accountSelf = std::move(c->self);
        account.rows = std::move(c->rows);
        return;
      }
    }
    fetchRows(account);
  });
  std::lock_guard lock(account.mu);
  return {account.accountSelf, account.rows};
}

bool fetchRows(LocalAccount& account) {
  std::lock_guard fetching(account.fetching);
  Headers h;
  h.set("Accept", "application/json");
  CloudAnswer got = cloudDo(account.root, "GET", "", "", h);
  if (got.status != 200) return false;
  auto c = contentsOf(got.body);
  if (!c) return false;
  std::vector<std::string> stirred;
  {
    std::lock_guard lock(account.mu);
    stirred = rowsStirred(account.rows, c->rows);
    account.accountSelf = std::move(c->self);
    account.rows = std::move(c->rows);
  }
  std::error_code ec;
  fs::create_directories(account.root + "/.zull", ec);
  if (auto err = writeAtomic(houseFile(account), got.body, 0644))
    logf("house.json of %s: %s", account.owner.c_str(), err->text().c_str());
  // A folder being made a place or cloned is told of by its maker, once, when it is done.
  std::erase_if(stirred, [&](const std::string& name) { return cloneGates().shut(account.root + "/" + name); });
  if (!stirred.empty()) emit(account.id, "tree", {{"paths", stirred}});
  return true;
}

std::vector<std::string> rowsStirred(const std::vector<Row>& old, const std::vector<Row>& now) {
  std::map<std::string, std::string> was;
  for (const auto& r : old) was.emplace(r.name, rowJSON(r).dump());
  std::vector<std::string> out;
  std::set<std::string> names;
  for (const auto& r : now) {
    names.insert(r.name);
    auto it = was.find(r.name);
    if (it == was.end() || it->second != rowJSON(r).dump()) out.push_back(r.name);
  }
  for (const auto& r : old)
    if (!names.count(r.name)) {
      names.insert(r.name);
      out.push_back(r.name);
    }
  return out;
}

std::optional<Row> entry(LocalAccount& account, const std::string& name) {
  std::string base = baseOf(name);
  auto [self, rows] = recall(account);
  for (auto& r : rows)
    if (!isAccountRow(r) && r.name == base) return r;
  return std::nullopt;
}

std::string role(LocalAccount& account, const std::string& name) {
  if (auto r = entry(account, name)) return r->role;
  return recall(account).first.role;
}

bool mine(LocalAccount& account) { return roleRank(recall(account).first.role) > levelView; }

std::vector<Folder> folders(const LocalAccount& account) {
  std::vector<Folder> out;
  DIR* d = opendir(account.root.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string at = account.root + "/" + name;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    Folder f{name, at, "", "", !S_ISDIR(st.st_mode)};
    if (!f.file) {
      if (isWorktree(at)) continue;
      f.id = gitID(at);
      f.remote = gitConf(at, "remote \"torvane\"", "url");
    }
    out.push_back(std::move(f));
  }
  closedir(d);
  return out;
}

Self LocalAccountStore::self() {
  auto [listed, rows] = recall(*h);
  Self s;
  s.account = true;
  s.key = h->owner;
  s.owner = h->owner;
  s.disk = root;
  s.role = listed.role.empty() ? "view" : listed.role;
  s.shared = listed.shared;
  s.me = listed.me;
  return s;
}

Result<std::vector<Row>> LocalAccountStore::list(const std::string& path) {
  if (!path.empty()) return Error(noSuchPath);
  auto [listed, rows] = recall(*h);
  auto disk = folders(*h);
  std::vector<bool> matched(disk.size(), false);
  std::vector<Row> plain, others, own;
  for (auto& r : rows) {
    if (!r.dir && r.key.empty()) {
      plain.push_back(r);
      continue;
    }
    if (isAccountRow(r) || (!r.owner.empty() && r.owner != h->owner)) {
      others.push_back(r);
      continue;
    }
    if (r.name.find('@') != std::string::npos) continue;
    Row row = r;
    row.key = h->owner + "/" + r.name;
    int found = -1;
    for (size_t i = 0; i < disk.size() && found < 0; i++)
      if (!disk[i].file && !matched[i] && !r.id.empty() && disk[i].id == r.id) found = int(i);
    for (size_t i = 0; i < disk.size() && found < 0; i++)
      if (!disk[i].file && !matched[i] && disk[i].name == r.name) found = int(i);
    if (found >= 0) {
      matched[size_t(found)] = true;
      const Folder& f = disk[size_t(found)];
      row.disk = f.at;
      row.url.clear();
      row.branch = gitHead(f.at);
      if (!row.branches.empty()) row.branches = localBranches(f.at, h->owner, r.name);
    }
    own.push_back(std::move(row));
  }
  std::vector<Row> loose;
  for (size_t i = 0; i < disk.size(); i++) {
    if (matched[i] || disk[i].file) continue;
    Row row;
    row.dir = true;
    row.name = disk[i].name;
    row.key = h->owner + "/" + disk[i].name;
    row.id = localID(disk[i].at);
    row.disk = disk[i].at;
    row.branch = gitHead(disk[i].at);
    loose.push_back(std::move(row));
  }
  std::sort(loose.begin(), loose.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  std::vector<Row> out;
  for (auto* group : {&plain, &others, &own, &loose})
    for (auto& r : *group) out.push_back(std::move(r));
  return out;
}

Inner LocalAccountStore::inner(const std::string& path) {
  std::string rest = path;
  if (rest.rfind(h->owner + "/", 0) == 0) rest = rest.substr(h->owner.size() + 1);
  if (rest.empty() || rest[0] == '.' || rest.find('/') != std::string::npos) return {};
  std::string folder = root + "/" + baseOf(rest);
  std::string branch = branchOf(rest);
  if (!isFolder(folder)) return {};
  if (!branch.empty() && gitHead(folder) != branch && !onBranch(folder, branch)) return {};
  return {std::make_shared<DiskStore>(folder, h->id, ""), "", true};
}

bool LocalAccountStore::addressed(const std::string& name) {
  std::string at = root + "/" + baseOf(name);
  if (!pathThere(at)) return entry(*h, name).has_value();
  return !gitID(at).empty();
}

Err LocalAccountStore::mkdir(const std::string& path) {
  std::string name = path;
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto err = newPlaceName(name)) return err;
  std::string folder = root + "/" + baseOf(name);
  if (branchOf(name).empty()) {
    if (pathThere(folder)) return std::nullopt;
    if (::mkdir(folder.c_str(), 0755) != 0) return noPath();
    go([account = h, folder] { makePlaceOf(account, folder); });
    return std::nullopt;
  }
  CloudAnswer got = cloudDo(root, "PUT", escapePathSegment(name) + "/", "", Headers{});
  if (got.status != 204) return noPath();
  gitAt(folder, {"fetch", "torvane"});
  return std::nullopt;
}

Err LocalAccountStore::copyFrom(const std::string& name, const std::string& from) {
  if (auto err = newPlaceName(name)) return err;
  if (!pathThere(root + "/" + baseOf(name))) {
    CloudAnswer got = cloudDo(root, "PUT", escapePathSegment(name) + "/", from, Headers{});
    if (got.status > 0 && got.status < 300) return fetchPlace(h, name);
    if (got.status == 402) return Error(Refusal{402, trimSpace(got.body)});
    return noPath();
  }
  return noPath();
}

Err LocalAccountStore::remove(const std::string& path) {
  const std::string& name = path;
  if (name.empty() || name.find('/') != std::string::npos) return noPath();
  std::string folder = root + "/" + baseOf(name);
  std::string branch = branchOf(name);
  bool isAddressed = addressed(name);
  if (!branch.empty()) {
    if (gitHead(folder) == branch) return noPath();
    bool local = gitAt(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).second;
    if (!local && !isAddressed) return noPath();
  }
  if (!branch.empty() || isAddressed) {
    Headers hd;
    hd.set("Typed", name);
    hd.set("Cookie", "zull=" + signedIn());
    hd.set("Authorization", "");
    CloudAnswer got = cloudDo(root, "DELETE", escapePathSegment(name), "", hd);
    if (!(got.status == 204 || (!branch.empty() && got.status == 404))) return noPath();
  } else if (!pathThere(folder)) {
    return noPath();
  }
  if (!branch.empty()) {
    gitAt(folder, {"branch", "-D", branch});
    gitAt(folder, {"fetch", "--prune", "torvane"});
    return std::nullopt;
  }
  // A folder being cloned is not removed under the clone.
  cloneGates().passed(folder).waitUntil(Clock::now() + std::chrono::seconds(10));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return Error("remove " + folder + ": " + ec.message());
  return std::nullopt;
}

Err LocalAccountStore::move(const std::string& from, const std::string& to) {
  if (auto err = newPlaceName(to)) return err;
  if (pathThere(root + "/" + to)) return noPath();
  if (!addressed(from)) {
    if (::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()) != 0) return noPath();
    return std::nullopt;
  }
  CloudAnswer got = cloudDo(root, "MOVE", escapePathSegment(from), to, Headers{});
  if (got.status != 204) return noPath();
  follow(h);
  return std::nullopt;
}

Err LocalAccountStore::askDeleteAccount(const std::string& typed, const std::string& code) {
  return closeAccount(h, typed, code);
}

}  // namespace torvane
