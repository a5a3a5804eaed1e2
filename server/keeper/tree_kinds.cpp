#include "keeper/tree_kinds.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/test_pause.h"
#include "base/text/strings.h"
#include "keeper/account_follow.h"
#include "keeper/commits.h"
#include "keeper/local_accounts.h"
#include "keeper/local_places.h"
#include "live/events.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/place_repos.h"
#include "places/repos.h"

namespace torvane {
namespace {

// The folder and the cloud each have commits the other lacks and they don't combine: neither side is touched.
void sayClash(const std::string& folder) {
  logf("%s and its cloud copy have each moved on and don't combine; both are left as they are", folder.c_str());
}

// The cloud's branch has commits the folder's head lacks.
bool cloudAhead(const std::string& folder, const std::string& up) {
  if (up.empty()) return false;
  auto theirs = gitAt(folder, {"rev-list", "HEAD.." + up});
  return theirs.second && !theirs.first.empty();
}

// Pushes the folder's new commits and, when they didn't reach the cloud, says why in the log.
void pushOrSay(const std::string& folder) {
  if (push(folder)) return;
  if (cloudAhead(folder, upstreamOf(folder))) return sayClash(folder);
  logf("%s: its commits didn't reach the cloud; they go with its next push", folder.c_str());
}

class CloudTree : public TreeKind {
 public:
  explicit CloudTree(Keeper& k) : k_(k) {}

  bool commit(const std::string& who, const std::string& subject) override {
    auto loc = locByID(k_.id);
    std::string folder = rootOf(k_.id);
    if (!loc || folder.empty()) return true;  // the place is gone: nothing can be committed
    std::string author = who.empty() ? loc->owner : who;
    if (!commitFiles(folder, author, subject, {})) {
      // Nothing staged (commitFiles stages everything) is nothing left; anything else failed and stays due.
      auto staged = gitAt(folder, {"diff", "--cached", "--name-only"});
      return staged.second && staged.first.empty();
    }
    gitAt(folder, {"-c", "gc.auto=64", "gc", "--auto", "-q"});
    checkoutHead(loc->owner, loc->name);
    emit(k_.id, "push");
    // NUL-separated, the names come as they are: git quotes unusual ones otherwise.
    auto shown = gitAt(folder, {"show", "-z", "--name-only", "--format=", "HEAD"});
    if (shown.second && !shown.first.empty()) {
      std::vector<std::string> paths;
      for (std::string_view name : splitOn(shown.first, '\0'))
        if (!name.empty()) paths.emplace_back(name);
      emit(k_.id, "tree", stirFor(k_.id, paths));
    }
    return true;
  }

  std::optional<Stamps> stamps() override { return treeStamps(rootOf(k_.id)); }

 private:
  Keeper& k_;
};

class LocalTree : public TreeKind {
 public:
  LocalTree(Keeper& k, bool foreign) : k_(k), foreign_(foreign) {}

  bool commit(const std::string&, const std::string&) override {
    std::string folder = rootOf(k_.id);
    std::map<std::string, std::optional<Stamp>> wrote;
    {
      std::lock_guard<std::mutex> lock(k_.mu);
      wrote.swap(k_.wrote);
    }
    if (folder.empty()) return true;
    std::vector<std::string> taken;
    for (const auto& [path, recorded] : wrote) {
      struct stat st {};
      bool there = stat((folder + "/" + path).c_str(), &st) == 0;
      if (!recorded) {
        auto tracked = gitAt(folder, {"ls-files", "--", path});
        if (!there && tracked.second && !tracked.first.empty()) taken.push_back(path);
      } else if (there && stampOf(st) == *recorded) {
        taken.push_back(path);
      }
    }
    std::sort(taken.begin(), taken.end());  // byte order
    if (taken.empty()) return true;
    // A checkout's commits carry the user's own identity and the subject made from its files. Where git knows no
    // identity it refuses every commit and leaves the files staged: the account the checkout lies in signs them, as
    // the service signs its own.
    std::string signer;
    if (!gitAt(folder, {"var", "GIT_AUTHOR_IDENT"}).second) {
      if (auto account = localAccountHolding(folder)) signer = account->owner;
      if (signer.empty()) logf("%s: git knows no identity to commit with", folder.c_str());
    }
    if (commitFiles(folder, signer, "", taken)) go([folder] { pushOrSay(folder); });
    return true;
  }

  std::optional<Stamps> stamps() override { return treeStamps(rootOf(k_.id)); }
  bool foreign() const override { return foreign_; }

 private:
  Keeper& k_;
  bool foreign_;
};

class AccountTree : public TreeKind {
 public:
  explicit AccountTree(std::shared_ptr<LocalAccount> account) : account_(std::move(account)) {}
  bool commit(const std::string&, const std::string&) override {
    adopt(account_);
    return true;
  }
  std::optional<Stamps> stamps() override { return accountStamps(*account_); }

 private:
  std::shared_ptr<LocalAccount> account_;
};

}  // namespace

std::unique_ptr<TreeKind> cloudTree(Keeper& k) { return std::make_unique<CloudTree>(k); }
std::unique_ptr<TreeKind> localTree(Keeper& k, bool foreign) { return std::make_unique<LocalTree>(k, foreign); }
std::unique_ptr<TreeKind> accountTree(Keeper& k, std::shared_ptr<LocalAccount> account) {
  return std::make_unique<AccountTree>(std::move(account));
}

void integrate(const std::string& id) {
  auto k = attend(id);
  if (!k) return;
  std::lock_guard<std::mutex> lock(k->git);
  std::string folder = rootOf(id);
  std::string up = upstreamOf(folder);
  if (up.empty()) return;
  gitAt(folder, {"fetch", "torvane"});
  testPause("pull", folder);
  forward(folder);
  auto status = gitAt(folder, {"status", "--porcelain"});
  if (!status.second || !status.first.empty()) return;
  if (!gitAt(folder, {"merge", "--ff-only", "-q", up}).second && cloudAhead(folder, up)) sayClash(folder);
}

void forward(const std::string& folder) {
  auto refs =
      gitAt(folder, {"for-each-ref", "--format=%(refname:short) %(upstream:short) %(worktreepath)", "refs/heads"});
  if (!refs.second) return;
  std::istringstream lines(refs.first);
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    size_t b = line.find(' ', a + 1);
    std::string branch = line.substr(0, a);
    std::string upstream = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    std::string tree = b == std::string::npos ? "" : line.substr(b + 1);
    if (!tree.empty() || upstream.rfind("torvane/", 0) != 0) continue;
    auto local = gitAt(folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
    auto remote = gitAt(folder, {"rev-parse", "--verify", "--quiet", "refs/remotes/" + upstream});
    if (!local.second || !remote.second || local.first == remote.first) continue;
    if (gitAt(folder, {"merge-base", "--is-ancestor", local.first, remote.first}).second)
      gitAt(folder, {"update-ref", "refs/heads/" + branch, remote.first, local.first});
  }
}

}  // namespace torvane
