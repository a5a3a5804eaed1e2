#include "keeper/keeper.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/fs/atomic.h"
#include "base/log.h"
#include "keeper/local_accounts.h"
#include "keeper/local_places.h"
#include "keeper/os_linux.h"
#include "keeper/tree_kinds.h"
#include "live/events.h"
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
constexpr auto kLongest = 15s;   // the longest a change waits for its commit
constexpr auto kIdle = 15s;      // a foreign tree nobody watches is forgotten after this
constexpr auto kIdleLook = 5s;   // an idle tree without a watch is looked at this often
constexpr auto kSafety = 30min;  // a watched tree is looked at this often (less a share of its own) all the same
constexpr size_t kResetOver = 256;
constexpr int kWorkers = 4;  // the threads every keeper's passes share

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

void dropIf(const std::shared_ptr<Keeper>& k, bool unlessPoked) {
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto it = ks.byID.find(k->id);
  if (it == ks.byID.end() || it->second != k) return;
  if (unlessPoked && k->poked) return;
  ks.byID.erase(it);
}

void tell(const std::string& id, const StampChange& change) {
  if (change.paths.size() > kResetOver) emit(id, "reset");
  else if (!change.paths.empty()) emit(id, "tree", stirFor(id, change.paths));
  if (change.git) emit(id, "git");
}

// The safety tick of a watched tree: between half of kSafety and all of it, fixed by the id, so that trees
// started together do not all look at once.
Clock::duration safetyOf(const Keeper& k) {
  auto half = std::chrono::duration_cast<Clock::duration>(kSafety) / 2;
  return half + Clock::duration(int64_t(std::hash<std::string>{}(k.id) % uint64_t(half.count())));
}

// When the next pass is due if nothing wakes the keeper.
Clock::time_point dueAfter(const Keeper& k, Clock::time_point now) {
  const auto& p = k.passes;
  if (p.pending) {
    auto at = p.lastLook + kTick;
    if (now - p.lastChange < kQuiet) at = std::min(at, p.lastChange + kQuiet);
    return at;
  }
  if (k.watched) return p.lastLook + safetyOf(k);
  // Just after a commit, looks stay a second apart for a while: whatever follows it shows soon.
  if (now - p.lastChange <= kQuiet) return p.lastLook + kTick;
  return p.lastLook + kIdleLook;
}

// When the next pass runs: at once when woken, else when due; under a stream of pokes and nudges no sooner than a
// second after the last look.
Clock::time_point passAt(const Keeper& k, Clock::time_point now) {
  const auto& p = k.passes;
  if (!p.begun) return now;
  auto at = k.woken() ? now : p.due;
  if (p.busy) at = std::max(at, p.lastLook + kTick);
  return at;
}

// The first look: the stamps the next ones compare with.
void begin(Keeper& k, KeepTime& time, bool pending) {
  auto& p = k.passes;
  p.old = k.tree->stamps().value_or(Stamps{});
  p.lastChange = p.firstChange = p.lastLook = time.now();
  p.pending = pending;
  p.busy = false;
  p.begun = true;
  p.due = dueAfter(k, time.now());
}

// One pass: takes the pokes and nudges, looks, tells, and commits what is due. False once the keeper is no longer
// current.
bool pass(const std::shared_ptr<Keeper>& k, KeepTime& time) {
  auto& p = k->passes;
  auto changedNow = [&] {
    p.lastChange = time.now();
    if (!p.pending) p.firstChange = p.lastChange;
    p.pending = true;
  };
  bool poked = k->poked.exchange(false);
  k->nudged = false;

  if (rootOf(k->id).empty()) dropIf(k, false);
  if (!current(k)) return false;

  auto fresh = k->tree->stamps();
  p.lastLook = time.now();
  // A poke whose look fails is a change all the same.
  if (!fresh && poked) changedNow();
  if (fresh) {
    StampChange change = stampDiff(p.old, *fresh);
    // Whatever this pass does next, the new stamps are the ones the next look compares with.
    p.old = std::move(*fresh);
    p.busy = k->woken();
    tell(k->id, change);
    bool waits = false;
    if (!change.paths.empty()) {
      changedNow();
      // A change that has waited its longest is committed even while writes go on.
      waits = time.now() - p.firstChange < kLongest;
    } else if (poked && !p.pending) {
      // A write no look can tell apart still waits its quiet time, from this look.
      changedNow();
    }
    // Otherwise the poke's write is one an earlier look saw: the quiet time counts from that look, not from a
    // poke that came in behind it (it waits a second after a busy look).
    auto now = time.now();
    if (!waits && p.pending && (now - p.lastChange >= kQuiet || now - p.firstChange >= kLongest)) {
      // A busy place (a push, a rename, a runnable file) waits for a later pass.
      bool got = false, done = false;
      if (auto lock = tryLockPlace(k->id)) {
        got = true;
        done = k->commit();
      }  // the gate is free again before the commit's time is taken
      if (got) {
        p.lastChange = time.now();
        if (done) p.pending = false;
      }
    }
    if (!waits && !p.pending && time.now() - p.lastChange > kIdle && k->tree->foreign() && !listening(k->id)) {
      dropIf(k, true);
      if (!current(k)) return false;
    }
  }
  p.due = dueAfter(*k, time.now());
  return true;
}

class SteadyTime : public KeepTime {
 public:
  Clock::time_point now() override { return Clock::now(); }
  // The shared threads wait on their timer queue, never here.
  void waitUntil(Keeper&, Clock::time_point t) override { std::this_thread::sleep_until(t); }
};

void watch(const std::shared_ptr<Keeper>& k);

// Runs the passes of every resident keeper on a few threads: a timer queue of the keepers' next passes, and a queue
// of keepers ready now. A keeper is in at most one of them, or running on one thread, never two.
class Scheduler {
 public:
  // Takes the keeper in: its first pass runs at once when it has not begun, else when it is due.
  void add(const std::shared_ptr<Keeper>& k) {
    std::lock_guard<std::mutex> lock(mu_);
    start();
    if (!held_.emplace(k.get(), k).second) return;
    k->slot.notBefore = k->passes.busy ? k->passes.lastLook + kTick : Clock::time_point{};
    placeLocked(*k, passAt(*k, Clock::now()));
  }

  // Runs a pass of the keeper soon (a second after its last look when it is busy); nothing for a keeper it does
  // not run.
  void wake(Keeper& k) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_.count(&k)) return;
    auto at = std::max(Clock::now(), k.slot.notBefore);
    switch (k.slot.in) {
      case Keeper::Slot::In::running: k.slot.again = true; return;
      case Keeper::Slot::In::ready: return;
      case Keeper::Slot::In::timed:
        if (k.slot.at <= at) return;
        timers_.erase({k.slot.at, &k});
        break;
      case Keeper::Slot::In::none: break;
    }
    placeLocked(k, at);
  }

  KeepersRunning running() {
    KeepersRunning out;
    std::lock_guard<std::mutex> lock(mu_);
    out.keepers = held_.size();
    for (const auto& [raw, k] : held_) out.watched += k->watched ? 1 : 0;
    return out;
  }

 private:
  void start() {
    if (started_) return;
    started_ = true;
    for (int i = 0; i < kWorkers; i++) spawnDetached([this] { work(); }, 256 * 1024);
  }

  void placeLocked(Keeper& k, Clock::time_point at) {
    if (at <= Clock::now()) {
      k.slot.in = Keeper::Slot::In::ready;
      ready_.push_back(&k);
      cv_.notify_one();
      return;
    }
    k.slot.in = Keeper::Slot::In::timed;
    k.slot.at = at;
    bool sooner = timers_.empty() || at < timers_.begin()->first;
    timers_.emplace(at, &k);
    // The threads asleep until a later timer wait anew.
    if (sooner) cv_.notify_all();
  }

  // A pass, or the first look of a keeper that has not begun; false once the keeper has ended.
  bool run(const std::shared_ptr<Keeper>& k) {
    try {
      if (!k->passes.begun) {
        if (!current(k)) {
          k->life.cancel();
          return false;
        }
        watch(k);
        begin(*k, time_, true);
        return true;
      }
      if (pass(k, time_)) return true;
    } catch (const std::exception& e) {
      logf("keeper of %s: %s", k->id.c_str(), e.what());
      k->passes.due = Clock::now() + kTick;
      return true;
    }
    k->life.cancel();
    return false;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      Keeper* raw = nullptr;
      if (!ready_.empty()) {
        raw = ready_.front();
        ready_.pop_front();
      } else if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
        raw = timers_.begin()->second;
        timers_.erase(timers_.begin());
      } else {
        if (timers_.empty()) {
          cv_.wait(lock);
        } else {
          // A copy: the wait reads its deadline again after waking, when the timer's node may be gone.
          Clock::time_point next = timers_.begin()->first;
          cv_.wait_until(lock, next);
        }
        continue;
      }
      std::shared_ptr<Keeper> k = held_[raw];
      k->slot.in = Keeper::Slot::In::running;
      k->slot.again = false;
      lock.unlock();
      bool goes = run(k);
      Clock::time_point at{}, notBefore{};
      if (goes) {
        at = passAt(*k, Clock::now());
        notBefore = k->passes.busy ? k->passes.lastLook + kTick : Clock::time_point{};
      }
      lock.lock();
      if (!goes) {
        k->slot.in = Keeper::Slot::In::none;
        held_.erase(raw);
        continue;
      }
      k->slot.notBefore = notBefore;
      if (k->slot.again) at = std::min(at, std::max(Clock::now(), notBefore));
      placeLocked(*k, at);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::set<std::pair<Clock::time_point, Keeper*>> timers_;
  std::deque<Keeper*> ready_;
  std::unordered_map<Keeper*, std::shared_ptr<Keeper>> held_;
  SteadyTime time_;
};

Scheduler& scheduler() {
  static auto* s = new Scheduler();  // its threads live for the process
  return *s;
}

void wakeUp(const std::shared_ptr<Keeper>& k) { scheduler().wake(*k); }

// Starts the file watch of a kept tree; it nudges the keeper, and wakes it when it ends so that it looks on its own.
void watch(const std::shared_ptr<Keeper>& k) {
  std::string folder = rootOf(k->id);
  if (folder.empty() || k->tree->foreign()) return;
  std::weak_ptr<Keeper> weak = k;
  // Set before the watch starts, so a watch that ends at once is not taken for a live one.
  k->watched = true;
  bool started = watchTree(
      folder,
      [weak] {
        if (auto k = weak.lock()) {
          k->nudged = true;
          wakeUp(k);
        }
      },
      [weak] {
        if (auto k = weak.lock()) {
          k->watched = false;
          wakeUp(k);
        }
      },
      k->life);
  if (!started) k->watched = false;
}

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

namespace {

// The id's registered keeper; null when it has none.
std::shared_ptr<Keeper> registered(const std::string& id) {
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto it = ks.byID.find(id);
  return it == ks.byID.end() ? nullptr : it->second;
}

// The id's keeper, registered for the folder when it had none; whether it was made here.
std::pair<std::shared_ptr<Keeper>, bool> keeperOf(const std::string& id, const std::string& folder) {
  Keepers& ks = keepers();
  std::lock_guard<std::mutex> lock(ks.mu);
  auto& slot = ks.byID[id];
  if (slot) return {slot, false};
  slot = std::make_shared<Keeper>(id);
  slot->tree = kindFor(*slot, folder);
  return {slot, true};
}

}  // namespace

std::shared_ptr<Keeper> attend(const std::string& id, const std::function<void(Keeper&)>& change) {
  std::string folder = rootOf(id);
  if (folder.empty()) return nullptr;
  auto [k, made] = keeperOf(id, folder);
  if (change) {
    std::lock_guard<std::mutex> own(k->mu);
    change(*k);
  }
  k->poked = true;
  if (made) scheduler().add(k);
  else wakeUp(k);
  return k;
}

void nudge(const std::string& id) {
  auto k = registered(id);
  if (!k) return;
  k->nudged = true;
  wakeUp(k);
}

bool settle(const std::string& id, bool whenFree) {
  auto k = registered(id);
  bool made = false;
  if (!k) {
    std::string folder = rootOf(id);
    if (folder.empty()) return true;
    std::tie(k, made) = keeperOf(id, folder);
  }
  SteadyTime time;
  // The watch and the first stamps come before the commit: whatever changes after it is seen by a later pass.
  if (made) {
    watch(k);
    begin(*k, time, false);
  }
  bool done = false, settled = true;
  {
    auto lock = whenFree ? tryLockPlace(id, false) : lockPlace(id, false);
    if (lock) done = k->commit();
    else settled = false;
  }
  if (!made) return settled;
  auto& p = k->passes;
  p.lastChange = time.now();
  if (!done) {
    p.pending = true;
    p.firstChange = p.lastChange;
  }
  p.due = dueAfter(*k, time.now());
  scheduler().add(k);
  return settled;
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
  std::shared_ptr<Keeper> was;
  {
    Keepers& ks = keepers();
    std::lock_guard<std::mutex> lock(ks.mu);
    auto& slot = ks.byID[id];
    was = std::move(slot);
    slot = k;
  }
  // The replaced keeper sees at its next pass that it is no longer current, and ends.
  if (was) wakeUp(was);
  return k;
}

KeepersRunning keepersRunning() { return scheduler().running(); }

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
    struct stat st {};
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

void keep(const std::shared_ptr<Keeper>& k, KeepTime& time) {
  begin(*k, time, true);
  for (;;) {
    // At least one wait between two passes, even when the next is due at once.
    do time.waitUntil(*k, passAt(*k, time.now()));
    while (time.now() < passAt(*k, time.now()));
    if (!pass(k, time)) break;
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
