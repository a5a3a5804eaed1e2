/*
 * Describes a store to its caller: key, owner, role, head branch and branch rows. A placed store
 * answers from its location and the service's records, a local folder from its git configuration
 * and the hooks given to setLocalFolders. The rest caches the backstage rows of mirrored folders:
 * cloudBackstage answers from memory and starts a refresh when they are stale, refreshStage
 * fetches and stores new ones, and backstageMoved marks them stale.
 */
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/task/task.h"
#include "places/apex.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/news.h"
#include "places/place_repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

// Swapped whole, so a background refresh keeps the hooks it started with.
std::shared_ptr<const LocalFolders>& hookSlot() {
  // Starts with an empty set of hooks, so localHooks never gives null and callers test only the
  // function they need. Never freed, since a background refresh may still run during static
  // destruction.
  static auto* slot = new std::shared_ptr<const LocalFolders>(std::make_shared<const LocalFolders>());
  return *slot;
}
std::shared_ptr<const LocalFolders> localHooks() { return std::atomic_load(&hookSlot()); }

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string baseName(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  size_t slash = f.rfind('/');
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

std::optional<LocalHold> holdOf(const std::string& folder) {
  auto hooks = localHooks();
  if (!hooks->holding) return std::nullopt;
  return hooks->holding(folder);
}

}  // namespace

void setLocalFolders(LocalFolders given) {
  std::atomic_store(&hookSlot(), std::shared_ptr<const LocalFolders>(std::make_shared<LocalFolders>(std::move(given))));
}

std::string cloudBase() {
  auto hooks = localHooks();
  return hooks->cloudBase.empty() ? "https://" + apexAt({}) : hooks->cloudBase;
}

Self DiskStore::self() { return placed() ? placedSelf() : localSelf(); }

std::string DiskStore::branch() { return placed() ? headBranch(loc.owner, loc.name) : gitHead(root); }

Self DiskStore::placedSelf() {
  const std::string& owner = loc.owner;
  std::string base = baseOf(loc.name);
  Self s;
  // A branch's head is its own name; only the place itself reads its head from git, once.
  s.branch = headBranch(owner, loc.name);
  // With the location name "site@draft", base is "site" and the branch "draft", so the key ends in
  // "site@draft"; building it from loc.name would repeat the branch.
  s.key = owner + "/" + base + "@" + s.branch;
  s.owner = owner;
  s.name = base;
  s.id = idByLoc(owner, loc.name).value_or("");
  s.role = role;
  // Plain rows: the folder answers put the branches' cards on them (cardedSelf).
  s.branches = branchRows(owner, base, base == loc.name ? s.branch : "");
  s.members = int64_t(membersOf(owner, base, levelView).size());
  return s;
}

Self DiskStore::localSelf() {
  auto [owner, name] = addressAt(root);
  std::string head = gitHead(root);
  Self s;
  // Owner "ann", name "site" and head "main" give "ann/site@main". Without a head the "@" part is
  // dropped; without an owner only the name is left, whatever the head.
  s.key = owner.empty() ? name : owner + "/" + name + (head.empty() ? "" : "@" + head);
  s.owner = owner;
  s.name = name;
  s.disk = root;
  s.id = gitConf(root, "torvane", "id");
  s.role = roleOnDisk(root);
  if (auto hold = holdOf(root)) s.members = hold->members;
  s.branch = head;
  s.branches = localBranches(root, owner, name);
  s.upstream = upstreamURL(root);
  return s;
}

std::vector<Row> branchRows(const std::string& owner, const std::string& name, std::string head) {
  std::vector<Row> rows;
  // placedSelf passes "" when it stands on a branch, because the head it holds is then that branch
  // and not the place's.
  if (head.empty()) head = headBranch(owner, name);
  Row first;
  first.name = head;
  first.key = owner + "/" + baseOf(name) + "@" + head;
  rows.push_back(std::move(first));
  eachBranch(owner, name, [&](const std::string& branchName) {
    Row r;
    r.name = branchOf(branchName);
    r.key = placeAddress(owner, branchName);
    rows.push_back(std::move(r));
  });
  return rows;
}

std::vector<Row> localBranches(const std::string& folder, const std::string& owner, const std::string& name) {
  std::vector<Row> rows;
  if (owner.empty()) return rows;
  // Asked in the common git dir, so that from a linked worktree the first row is still the main
  // working tree's branch and not the worktree's own.
  auto mainHead = gitAt(gitCommonDir(gitDirOf(folder)), {"symbolic-ref", "HEAD"}).first;
  auto refs = gitAt(folder, {"for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes/torvane"}).first;
  auto remote = wordsOf(gitAt(folder, {"for-each-ref", "--format=%(refname:lstrip=3)", "refs/remotes/torvane"}).first);
  std::set<std::string> atCloud(remote.begin(), remote.end());
  std::set<std::string> taken;
  auto words = wordsOf(mainHead);
  for (auto& w : wordsOf(refs)) words.push_back(std::move(w));
  // The first mention of a name wins, which sets the order. Main head "main", local "dev" and
  // "main", remote "dev" and "new" give main, dev, new; only main is marked local, as the other
  // two are in atCloud.
  for (std::string b : words) {
    for (const std::string prefix : {"refs/heads/", "refs/remotes/torvane/"})
      if (b.rfind(prefix, 0) == 0) b = b.substr(prefix.size());
    if (b == "HEAD" || taken.count(b) || !validNamePart(b)) continue;
    taken.insert(b);
    Row r;
    r.name = b;
    r.key = owner + "/" + name + "@" + b;
    r.local = !atCloud.count(b);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::pair<std::string, std::string> addressAt(const std::string& folder) {
  std::string url = gitConf(folder, "remote \"torvane\"", "url");
  if (url.size() > 3 && url.compare(url.size() - 4, 4, ".git") == 0) url.resize(url.size() - 4);
  std::string base = cloudBase() + "/";
  if (url.rfind(base, 0) == 0) {
    std::string rest = url.substr(base.size());
    size_t slash = rest.find('/');
    // Both parts must be non-empty: BASE/ann/site gives "ann" and "site", while BASE/ann or a
    // remote on another host falls through to the folder's own name.
    if (slash != std::string::npos && slash > 0 && slash + 1 < rest.size())
      return {rest.substr(0, slash), rest.substr(slash + 1)};
  }
  std::string own = baseOf(baseName(folder));
  if (auto hold = holdOf(folder)) return {hold->owner, own};
  return {"", own};
}

std::string roleOnDisk(const std::string& folder) {
  auto hold = holdOf(folder);
  if (!hold || hold->role.empty()) return "own";
  return hold->role;
}

std::string upstreamRef(const std::string& folder) {
  auto up = gitAt(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"});
  if (up.second && !up.first.empty()) return up.first;
  return "torvane/" + gitHead(folder);
}

std::string upstreamURL(const std::string& folder) {
  auto up = gitAt(folder, {"rev-parse", "--abbrev-ref", "@{upstream}"});
  std::string remote = up.second && !up.first.empty() ? up.first.substr(0, up.first.find('/')) : "origin";
  return gitConf(folder, "remote \"" + remote + "\"", "url");
}

namespace {

struct StageCache {
  std::vector<Row> rows;
  std::optional<std::chrono::steady_clock::time_point> at;  // none: never answered, always stale
  bool asking = false;
};

// mu guards the map and its entries. No hook is called with it held, so a slow one does not block
// readers of other folders.
struct Stages {
  std::mutex mu;
  std::map<std::string, StageCache> byFolder;
};
Stages& stages() {
  static auto* s = new Stages();
  return *s;
}

constexpr auto kStale = std::chrono::seconds(5);

void refreshStage(const std::string& folder, const std::shared_ptr<const LocalFolders>& hooks) {
  std::optional<std::vector<Row>> answered;
  if (hooks->cloudRows) answered = hooks->cloudRows(folder, "");
  std::vector<Row> kept;
  if (answered)
    for (const auto& r : *answered) {
      if (!backstageName(r.name)) continue;
      Row c;
      c.name = r.name;
      c.dir = r.dir;
      c.size = r.size;
      c.cover = r.cover;
      kept.push_back(std::move(c));
    }
  bool changed = false;
  {
    auto& s = stages();
    std::lock_guard<std::mutex> lock(s.mu);
    StageCache& e = s.byFolder[folder];
    if (answered) {
      // Only the number, names and order of rows count as a change; a new size or cover is stored
      // without news. The loop indexes e.rows only when both lists are equally long.
      changed = e.rows.size() != kept.size();
      for (size_t i = 0; !changed && i < kept.size(); i++) changed = e.rows[i].name != kept[i].name;
      e.rows = std::move(kept);
    }
    // Stamped even when nothing was answered: the old rows stay, and the next try waits out kStale
    // instead of following at once.
    e.at = std::chrono::steady_clock::now();
    e.asking = false;
  }
  if (changed && hooks->localID) {
    placeNews().stirred(hooks->localID(folder), {""});
  }
}

}  // namespace

std::optional<std::vector<Row>> cloudBackstage(const std::string& folder) {
  auto& s = stages();
  bool known;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    known = s.byFolder.count(folder) > 0;
  }
  auto hooks = localHooks();
  // An entry, once made, records that the folder is mirrored and spares the hook. A folder that
  // mirrors nothing gets no entry, so the hook is asked each time.
  if (!known && !(hooks->clouded && hooks->clouded(folder))) return std::nullopt;
  std::lock_guard<std::mutex> lock(s.mu);
  StageCache& e = s.byFolder[folder];
  auto now = std::chrono::steady_clock::now();
  if (!e.asking && (!e.at || now - *e.at > kStale)) {
    e.asking = true;
    go([folder, hooks] { refreshStage(folder, hooks); });
  }
  // On the first read this is an empty list, not nullopt: the folder is mirrored, but its rows
  // have yet to arrive.
  return e.rows;
}

void backstageMoved(const std::string& folder) {
  auto& s = stages();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.byFolder.find(folder);
  // The rows stay and are still served until a refresh replaces them.
  if (it != s.byFolder.end()) it->second.at.reset();
}

}  // namespace torvane
