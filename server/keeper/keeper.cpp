#include "keeper/keeper.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/fs/atomic.h"
#include "base/log.h"
#include "live/events.h"
#include "keeper/os_linux.h"
#include "keeper/local_accounts.h"
#include "keeper/local_places.h"
#include "keeper/tree_kinds.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/place_gate.h"
#include "places/repos.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 1s;
constexpr auto kQuiet = 2s;
constexpr auto kLongest = 15s;  // the longest a change waits for its commit
constexpr auto kIdle = 15s;     // a foreign tree nobody watches is forgotten after this
constexpr size_t kResetOver = 256;

struct Keepers {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Keeper>> byID;
};
Keepers& keepers() {
  static auto* k = new Keepers();  // keepers live for the process
  return *k;
}

std::mutex stirMu;
StirPayload& stirHook() {
  static auto* hook = new StirPayload();
  return *hook;
}

std::unique_ptr<TreeKind> kindFor(Keeper& k, const std::string& folder) {
  if (auto account = localAccountAt(folder)) return accountTree(k, std::move(account));
  if (locByID(k.id)) return cloudTree(k);
  return localTree(k, !zulls(folder));
}

// The watch task: starts the file watch of a kept tree, which then runs on a task of its own.
void watch(const std::shared_ptr<Keeper>& k) {
  std::string folder = rootOf(k->id);
  if (folder.empty() || k->tree->foreign()) return;
  std::string id = k->id;
  std::weak_ptr<Keeper> weak = k;
  // Set before the watch starts, so a watch that ends at once is not taken for a live one.
  k->watched = true;
  bool started = watchTree(
      folder, [id] { nudge(id); },
      [weak] {
        if (auto k = weak.lock()) k->watched = false;
      },
      k->life);
  if (!started) k->watched = false;
}

void dropIf(const std::shared_ptr<Keeper>& k, bool unlessPoked) {
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto it = ks.byID.find(k->id);
  if (it == ks.byID.end() || it->second != k) return;
  if (unlessPoked && k->poke.size() > 0) return;
  ks.byID.erase(it);
}

void tell(const std::string& id, const StampChange& change) {
  if (change.paths.size() > kResetOver) emit(id, "reset");
  else if (!change.paths.empty()) emit(id, "tree", stirFor(id, change.paths));
  if (change.git) emit(id, "git");
}

class RealKeepTime : public KeepTime {
 public:
  RealKeepTime() : ticker_(kTick), ticks_(ticker_.c()) {}
  Clock::time_point now() override { return Clock::now(); }
  Wake wait(Keeper& k, std::optional<Clock::time_point> quiet) override {
    Clock::time_point tick;
    bool poke = false, nudged = false, ok = false;
    // select takes the first ready case in order: pokes and nudges go before the tick, or a tick that is always
    // ready after a busy sleep would keep a waiting poke from ever being taken.
    auto cases = {recvCase(k.poke, poke, ok), recvCase(k.nudged, nudged, ok), recvCase(ticks_, tick, ok)};
    int fired = quiet ? selectUntil(cases, *quiet) : select(cases);
    switch (fired) {
      case 0: return Wake::poke;
      case 1: return Wake::nudge;
      case 2: return Wake::tick;
      default: return Wake::quiet;
    }
  }
  void sleepUntil(Clock::time_point t) override { std::this_thread::sleep_until(t); }

 private:
  Ticker ticker_;
  Chan<Clock::time_point> ticks_;
};

}  // namespace

bool Keeper::commit() {
  std::lock_guard<std::mutex> serial(git);
  std::string by, about;
  {
    std::lock_guard<std::mutex> lock(mu);
    by.swap(who);
    about.swap(subject);
  }
  bool done = tree->commit(by, about);
  if (!done) {
    // What is left is still the same writer's: the retry keeps their name unless someone wrote since.
    std::lock_guard<std::mutex> lock(mu);
    if (who.empty() && subject.empty()) {
      who = by;
      subject = about;
    }
  }
  return done;
}

std::shared_ptr<Keeper> attend(const std::string& id, const std::function<void(Keeper&)>& change) {
  std::string folder = rootOf(id);
  if (folder.empty()) return nullptr;
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto& slot = ks.byID[id];
  if (!slot) {
    auto k = std::make_shared<Keeper>(id);
    k->tree = kindFor(*k, folder);
    try {
      go([k] {
        auto time = realKeepTime();
        keep(k, *time);
      });
    } catch (const std::exception& e) {
      logf("keeper of %s: %s", id.c_str(), e.what());
      ks.byID.erase(id);
      return nullptr;
    }
    try {
      go([k] { watch(k); });
    } catch (const std::exception&) {
      // Without a watch the keeper looks on its own.
    }
    slot = k;
  }
  auto k = slot;
  if (change) {
    std::lock_guard<std::mutex> own(k->mu);
    change(*k);
  }
  k->poke.trySend(true);
  return k;
}

void nudge(const std::string& id) {
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto it = ks.byID.find(id);
  if (it != ks.byID.end()) it->second->nudged.trySend(true);
}

void settle(const std::string& id) {
  std::shared_ptr<Keeper> k;
  {
    Keepers& ks = keepers();
    std::lock_guard<std::mutex> lock(ks.mu);
    auto it = ks.byID.find(id);
    if (it != ks.byID.end()) k = it->second;
  }
  if (!k) {
    // Settling every place at start-up must not leave a keeper (two tasks and a file watch) running for each of
    // them: a place nobody writes gets a keeper of its own with its first write. This one commits and goes.
    std::string folder = rootOf(id);
    if (folder.empty()) return;
    k = std::make_shared<Keeper>(id);
    k->tree = kindFor(*k, folder);
  }
  auto lock = lockPlace(id, false);
  k->commit();
}

bool current(const std::shared_ptr<Keeper>& k) {
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto it = ks.byID.find(k->id);
  return it != ks.byID.end() && it->second == k;
}

std::vector<std::shared_ptr<Keeper>> keepersAt(const std::string& folder) {
  std::vector<std::shared_ptr<Keeper>> out;
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  for (const auto& [id, k] : ks.byID)
    if (rootOf(id) == folder) out.push_back(k);
  return out;
}

std::shared_ptr<Keeper> enlist(const std::string& id, const std::function<std::unique_ptr<TreeKind>(Keeper&)>& make) {
  auto k = std::make_shared<Keeper>(id);
  k->tree = make(*k);
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  ks.byID[id] = k;
  return k;
}

std::optional<std::vector<std::string>> keptFiles(const std::string& folder) {
  auto out = gitOutAt(folder, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!out) return std::nullopt;
  std::vector<std::string> files;
  const std::string& text = *out;
  for (size_t at = 0; at < text.size();) {
    size_t nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    if (nul > at) files.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  return files;
}

std::optional<Stamps> treeStamps(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  auto files = keptFiles(folder);
  if (!files) return std::nullopt;
  Stamps out;
  auto take = [&](const std::string& key, const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) out[key] = stampOf(st);
  };
  for (const auto& f : *files) {
    // A put's temporary lives for a moment and is never committed: viewers are not told of it.
    if (isPutTemporary(f)) continue;
    take(f, folder + "/" + f);
  }
  std::string gitDir = gitDirOf(folder), common = gitCommonDir(gitDir);
  take(".git/HEAD", gitDir + "/HEAD");
  take(".git/packed-refs", common + "/packed-refs");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(common + "/refs", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) continue;
    take(".git/" + fs::relative(it->path(), common, kind).string(), it->path().string());
  }
  return out;
}

StampChange stampDiff(const Stamps& before, const Stamps& now) {
  StampChange out;
  auto note = [&](const std::string& path) {
    if (path.rfind(".git/", 0) == 0) out.git = true;
    else out.paths.push_back(path);
  };
  for (const auto& [path, stamp] : now) {
    auto it = before.find(path);
    if (stamp != (it == before.end() ? Stamp{} : it->second)) note(path);
  }
  for (const auto& [path, stamp] : before)
    if (!now.count(path)) note(path);
  return out;
}

void setStirPayload(StirPayload make) {
  std::lock_guard<std::mutex> lock(stirMu);
  stirHook() = std::move(make);
}

nlohmann::json stirFor(const std::string& id, const std::vector<std::string>& paths) {
  StirPayload make;
  {
    std::lock_guard<std::mutex> lock(stirMu);
    make = stirHook();
  }
  if (make) {
    std::string folder = rootOf(id);
    if (auto store = storeFor(folder, id)) return make(*store, paths);
  }
  return {{"paths", paths}, {"dirs", nlohmann::json::object()}};
}

std::unique_ptr<KeepTime> realKeepTime() { return std::make_unique<RealKeepTime>(); }

void keep(const std::shared_ptr<Keeper>& k, KeepTime& time) {
  using Wake = KeepTime::Wake;
  Stamps old = k->tree->stamps().value_or(Stamps{});
  auto lastChange = time.now(), firstChange = lastChange, lastLook = lastChange;
  bool pending = true, busy = false;
  uint64_t passes = 0;
  auto changedNow = [&] {
    lastChange = time.now();
    if (!pending) firstChange = lastChange;
    pending = true;
  };
  for (;;) {
    std::optional<Clock::time_point> quiet;
    if (pending && time.now() - lastChange < kQuiet) quiet = lastChange + kQuiet;
    Wake wake = time.wait(*k, quiet);
    uint64_t pass = passes++;
    if (wake == Wake::tick && !pending) {
      if (k->watched) continue;
      if (pass % 5 != 0 && time.now() - lastChange > kQuiet) continue;
    }
    // Under a stream of pokes and nudges looks stay a second apart; a tick that waited meanwhile keeps to it too.
    if (busy) time.sleepUntil(lastLook + kTick);
    if (wake == Wake::poke) changedNow();

    if (rootOf(k->id).empty()) dropIf(k, false);
    if (!current(k)) break;

    auto fresh = k->tree->stamps();
    lastLook = time.now();
    if (!fresh) continue;
    StampChange change = stampDiff(old, *fresh);
    // Whatever this pass does next, the new stamps are the ones the next look compares with.
    old = std::move(*fresh);
    bool waiting = k->poke.size() > 0 || k->nudged.size() > 0;
    tell(k->id, change);
    busy = waiting;
    if (!change.paths.empty()) {
      changedNow();
      // A change that has waited its longest is committed even while writes go on.
      if (time.now() - firstChange < kLongest) continue;
    }
    auto now = time.now();
    if (pending && (now - lastChange >= kQuiet || now - firstChange >= kLongest)) {
      // A busy place (a push, a rename, a runnable file) waits for a later pass.
      bool done = false;
      {
        auto lock = tryLockPlace(k->id);
        if (!lock) continue;
        done = k->commit();
      }
      lastChange = time.now();
      if (done) pending = false;
    }
    if (!pending && time.now() - lastChange > kIdle && k->tree->foreign() && !listening(k->id)) dropIf(k, true);
  }
  k->life.cancel();
}

namespace {

// The program's own writes wake the keeper. The next commit is the last writer's, with a subject made from its
// files; a write with no caller leaves the author as it was.
class KeeperNews : public PlaceNews {
 public:
  void wrote(const std::string& id, const std::string& who) override {
    if (who.empty()) {
      attend(id);
      return;
    }
    attend(id, [&](Keeper& k) {
      k.who = who;
      k.subject.clear();
    });
  }
};

}  // namespace

std::shared_ptr<PlaceNews> keeperNews() { return std::make_shared<KeeperNews>(); }

}  // namespace torvane
