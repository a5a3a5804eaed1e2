/*
 * Keeps one process-wide record of local folders and their ids, under a single lock, and runs the
 * git commands that set a folder's id, branch or remote. localAt answers from that record alone,
 * so a folder is found only after localID, keyFolder or recordLocalID has run for it. rootOf and
 * storeFor ask the cloud's id index first and fall back to the local folder.
 */
#include "keeper/local_places.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "keeper/keeper.h"
#include "keeper/local_accounts.h"
#include "keeper/tree_kinds.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

// A folder in made has that id in ids too, so both entries are dropped together. One folder may
// have several ids: a worktree asked on main and later on dev keeps both.
struct LocalIDs {
  std::mutex mu;
  std::map<std::string, std::string> ids;   // id -> folder
  std::map<std::string, std::string> made;  // folder -> id, for folders without a torvane.id
};
LocalIDs& localIDs() {
  static auto* ids = new LocalIDs();  // lives for the process
  return *ids;
}

}  // namespace

bool isWorktree(const std::string& folder) {
  struct stat st {};
  return stat((gitDirOf(folder) + "/commondir").c_str(), &st) == 0;
}

void keyFolder(const std::string& folder, const std::string& id) {
  gitAt(folder, {"config", "torvane.id", id});
  LocalIDs& l = localIDs();
  std::lock_guard<std::mutex> lock(l.mu);
  if (auto m = l.made.find(folder); m != l.made.end()) {
    l.ids.erase(m->second);
    l.made.erase(m);
  }
  l.ids[id] = folder;
}

void recordLocalID(const std::string& folder, const std::string& id) {
  LocalIDs& l = localIDs();
  std::lock_guard<std::mutex> lock(l.mu);
  l.made[folder] = id;
  l.ids[id] = folder;
}

bool onBranch(const std::string& folder, const std::string& branch) {
  static std::mutex branchLock;  // one checkout at a time across every folder
  std::lock_guard<std::mutex> lock(branchLock);
  if (gitHead(folder) == branch) return true;
  if (gitAt(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).second) {
    forward(folder);
    return gitAt(folder, {"checkout", "-q", branch}).second;
  }
  // No local branch of that name: -b creates it at the remote-tracking ref, and git refuses when
  // that ref is absent.
  return gitAt(folder, {"checkout", "-q", "--track", "-b", branch, "torvane/" + branch}).second;
}

bool setRemote(const std::string& folder, const std::string& remote, const std::string& url) {
  // git remote add fails on a remote that exists and set-url on one that doesn't, so the
  // configured url picks the verb.
  std::string verb = gitConf(folder, "remote \"" + remote + "\"", "url").empty() ? "add" : "set-url";
  return gitAt(folder, {"remote", verb, remote, url}).second;
}

std::string localID(const std::string& folder) {
  std::string id = gitID(folder);
  LocalIDs& l = localIDs();
  if (!id.empty()) {
    // Worktrees share their repository's config and so its torvane.id; the branch tells them
    // apart, as in abc@dev.
    if (isWorktree(folder)) id += "@" + gitHead(folder);
    std::lock_guard<std::mutex> lock(l.mu);
    if (auto m = l.made.find(folder); m != l.made.end()) {
      l.ids.erase(m->second);
      l.made.erase(m);
    }
    l.ids[id] = folder;
    return id;
  }
  std::lock_guard<std::mutex> lock(l.mu);
  // A folder seen for the first time gets an empty entry here, filled under the same lock, so two
  // threads asking at once get the same id.
  auto& made = l.made[folder];
  if (made.empty()) made = newID();
  l.ids[made] = folder;
  return made;
}

std::string localAt(const std::string& id) {
  LocalIDs& l = localIDs();
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.ids.find(id);
  return it == l.ids.end() ? "" : it->second;
}

std::string rootOf(const std::string& id) {
  if (id.empty()) return "";
  if (auto loc = locByID(id)) return placeDir(loc->owner, loc->name);
  return localAt(id);
}

std::shared_ptr<Store> storeFor(const std::string& folder, const std::string& id) {
  if (auto loc = locByID(id)) return std::make_shared<DiskStore>(storeAt(loc->owner, loc->name, id, ""));
  return std::make_shared<DiskStore>(folder, id, "");
}

std::string upstreamOf(const std::string& folder) {
  std::string head = gitHead(folder);
  if (head.empty() || head == "HEAD" || gitConf(folder, "remote \"torvane\"", "url").empty()) return "";
  return "torvane/" + head;
}

}  // namespace torvane
