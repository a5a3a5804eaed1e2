#include "machine/account_follow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/path_kinds.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/test_pause.h"
#include "base/text/file_names.h"
#include "base/text/strings.h"
#include "keeper/account_follow.h"
#include "keeper/commits.h"
#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "live/chat_files.h"
#include "live/events.h"
#include "machine/bring.h"
#include "machine/local_accounts.h"
#include "machine/service_client.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/names.h"
#include "places/place_repos.h"
#include "places/refusals.h"
#include "protocol/cards.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

// When the machine side started: clones left by an earlier process are older.
std::atomic<int64_t> startedAt{0};

// Holds one folder's clone gate for a scope, when nobody else holds it.
class CloneHold {
 public:
  explicit CloneHold(std::string folder) : folder_(std::move(folder)), held_(!cloneGates().wait(folder_).taken) {}
  ~CloneHold() {
    if (held_) cloneGates().open(folder_);
  }
  CloneHold(const CloneHold&) = delete;
  CloneHold& operator=(const CloneHold&) = delete;
  bool held() const { return held_; }

 private:
  std::string folder_;
  bool held_;
};

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// The token that speaks for the account: its own, else the machine's.
std::string tokenOf(LocalAccount& account) {
  std::string token = account.tokenNow();
  return token.empty() ? signedIn() : token;
}

std::string gitPrefix(const LocalAccount& account) { return serviceURL() + "/" + account.owner + "/"; }

// A temporary clone folder that a process before this one left when it was stopped in the middle.
void sweepClones(const LocalAccount& account) {
  int64_t started = startedAt.load();
  if (started == 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(account.root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(".clone-", 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (mtime >= started) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    logf("%s was a clone cut off: removed", it->path().c_str());
  }
}

// A checkout whose upload to a new place was cut off after its remote was set: a commit, but nothing ever came
// from the remote for its branch.
bool uploadCutOff(const Folder& f) {
  std::string head = gitHead(f.at);
  if (head.empty() || head == "HEAD") return false;
  if (!gitAt(f.at, {"rev-parse", "--verify", "--quiet", "HEAD"}).second) return false;
  return !gitAt(f.at, {"rev-parse", "--verify", "--quiet", "refs/remotes/torvane/" + head}).second;
}

// Gives the checkout the row's name and points its remote at it. Nothing when a clone or an upload holds either
// name, or something already stands at the new one.
void renameCheckout(const LocalAccount& account, const Folder& f, const std::string& name) {
  if (newPlaceName(name) || name.find('@') != std::string::npos) return;
  std::string to = account.root + "/" + name;
  CloneHold from(f.at);
  CloneHold into(to);
  if (!from.held() || !into.held()) return;
  if (pathThere(to)) {
    logf("%s can't become %s yet: something is there", f.at.c_str(), name.c_str());
    return;
  }
  if (::rename(f.at.c_str(), to.c_str()) != 0) {
    logf("%s can't become %s yet: %s", f.at.c_str(), name.c_str(), strerror(errno));
    return;
  }
  setRemote(to, "torvane", gitPrefix(account) + name + ".git");
}

// The checkout's place is gone only when the cloud says 404 for it; no answer, or any other, leaves it.
void trashIfGone(LocalAccount& account, const Folder& f) {
  CloneHold hold(f.at);
  if (!hold.held()) return;
  auto [answer, status] = openAt(serviceURL(), account.owner + "/" + f.name, tokenOf(account), false);
  if (status != 404) return;
  if (!trash(f.at)) logf("%s is gone from the cloud but could not go to the trash", f.at.c_str());
}

void followAccount(const std::shared_ptr<LocalAccount>& account) {
  sweepClones(*account);
  if (!fetchRows(*account) || !mine(*account)) return;
  std::string prefix = gitPrefix(*account);
  std::map<std::string, Folder> byID;
  for (auto& f : folders(*account)) {
    if (f.file || f.id.empty() || f.remote.rfind(prefix, 0) != 0 || cloneGates().shut(f.at)) continue;
    byID.emplace(f.id, f);
  }
  auto [self, rows] = recall(*account);
  bool own = self.role == "own";
  std::vector<std::string> clones;
  for (const auto& r : rows) {
    auto it = r.id.empty() ? byID.end() : byID.find(r.id);
    if (it != byID.end()) {
      Folder f = it->second;
      byID.erase(it);
      if (f.name != r.name) renameCheckout(*account, f, r.name);
      continue;
    }
    // A branch's row is no place of its own.
    if (own && r.dir && !r.id.empty() && !isAccountRow(r) && r.owner == account->owner &&
        r.name.find('@') == std::string::npos && !newPlaceName(r.name))
      clones.push_back(r.name);
  }
  for (const auto& [id, f] : byID) trashIfGone(*account, f);
  if (!clones.empty())
    go([account, clones] {
      for (const auto& name : clones) bringPlace(account, name);
    });
  adopt(account);
}

void adoptAccount(const std::shared_ptr<LocalAccount>& account) {
  if (!mine(*account)) return;
  for (auto f : folders(*account)) {
    if (cloneGates().shut(f.at)) continue;
    if (f.remote.empty() && latinName(f.name) != f.name) {
      std::string to = freeName(account->root, f.name);
      if (::rename(f.at.c_str(), to.c_str()) != 0) {
        logf("%s can't become %s yet: %s", f.at.c_str(), baseName(to).c_str(), strerror(errno));
        continue;
      }
      f.at = to;
      f.name = baseName(to);
    }
    if (f.file) {
      std::string made = wrapLoose(account->root, f.name);
      if (!made.empty()) go([account, made] { makePlaceOf(account, made); });
      continue;
    }
    if (!f.id.empty() && !f.remote.empty() && !uploadCutOff(f)) continue;
    go([account, at = f.at] { makePlaceOf(account, at); });
  }
}

// The id of the place the cloud has at the name; "" when it has none or did not say.
std::string cloudPlaceID(LocalAccount& account, const std::string& name) {
  Headers h;
  h.set("Accept", "application/json");
  CloudAnswer got = cloudDo(account.root, "GET", escapePathSegment(name) + "/", "", h);
  if (got.status != 200) return "";
  auto j = nlohmann::json::parse(got.body, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return "";
  return j["id"].get<std::string>();
}

}  // namespace

void makePlaceOf(const std::shared_ptr<LocalAccount>& account, const std::string& folder) {
  CloneHold hold(folder);
  if (!hold.held()) return;
  // Another pass may have made it a place while this one waited to start.
  Folder now{baseName(folder), folder, gitID(folder), gitConf(folder, "remote \"torvane\"", "url")};
  if (!now.id.empty() && !now.remote.empty() && !uploadCutOff(now)) return;
  if (auto err = initPlace(folder)) {
    logf("%s isn't a repository yet: %s", folder.c_str(), err->text().c_str());
    return;
  }
  if (!gitAt(folder, {"rev-parse", "--verify", "HEAD"}).second) {
    gitAt(folder, {"add", "-A"});
    gitAt(folder, {"commit", "--allow-empty", "-m", "Initial commit"});
  }
  // Every request to the cloud goes with the machine's sign-in.
  if (signedIn().empty() || tokenOf(*account).empty()) {
    logf("%s waits for a sign-in to reach the cloud", folder.c_str());
    return;
  }
  std::string id = localID(folder);
  keyFolder(folder, id);
  std::string name = baseName(folder);
  CloudAnswer put = cloudDo(account->root, "PUT", escapePathSegment(name) + "/", id, Headers{});
  if (put.status != 204) {
    std::string there = cloudPlaceID(*account, name);
    if (there.empty()) {
      logf("%s isn't a place yet, the cloud said %s", folder.c_str(), glimpse(put.body, 60).c_str());
      return;
    }
    if (there != id) keyFolder(folder, there);
  }
  testPause("adopt", folder);
  setRemote(folder, "torvane", gitPrefix(*account) + name + ".git");
  testPause("push", folder);
  if (push(folder)) {
    // The listing learns of the new place while the gate still holds, so its change tracking tells nothing more.
    fetchRows(*account);
    emit(account->id, "tree", {{"paths", std::vector<std::string>{name}}});
    return;
  }
  gitAt(folder, {"remote", "remove", "torvane"});
  logf("%s didn't reach the cloud; it tries again", folder.c_str());
}

std::string wrapLoose(const std::string& accountFolder, const std::string& name) {
  std::string stem = name;
  if (size_t dot = stem.rfind('.'); dot != std::string::npos) stem.erase(dot);
  std::string folder = freeName(accountFolder, stem);
  if (::mkdir(folder.c_str(), 0755) != 0) return "";
  if (::rename((accountFolder + "/" + name).c_str(), (folder + "/" + name).c_str()) != 0) {
    ::rmdir(folder.c_str());
    return "";
  }
  return folder;
}

std::string freeName(const std::string& folder, const std::string& name) {
  return folder + "/" + beside(latinName(name), "-", [&](const std::string& n) { return pathThere(folder + "/" + n); });
}

Err closeAccount(const std::shared_ptr<LocalAccount>& account, const std::string& typed, const std::string& code) {
  Headers h;
  h.set("Typed", typed);
  h.set("Code", code);
  h.set("Cookie", "zull=" + signedIn());
  h.set("Authorization", "");
  CloudAnswer got = cloudDo(account->root, "DELETE", "", "", h);
  if (got.status == 202 || (got.status >= 400 && got.status <= 499))
    return Error(Refusal{got.status, trimSpace(got.body)});
  if (got.status != 204) return Error(noSuchPath);
  dropLocalAccount(account->root);
  {
    // What the folder knew of the listing goes too: nothing of it is the account's any more.
    std::lock_guard lock(account->mu);
    account->accountSelf = Self{};
    account->rows.clear();
  }
  for (const auto& f : folders(*account)) {
    if (f.file) continue;
    gitAt(f.at, {"remote", "remove", "torvane"});
    gitAt(f.at, {"config", "--unset", "torvane.id"});
  }
  std::error_code ec;
  fs::remove(account->root + "/.zull/house.json", ec);
  return std::nullopt;
}

void startFollower() {
  startedAt.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  setFollower(followAccount, adoptAccount);
}

}  // namespace torvane
