#pragma once
// The keeper of a folder kept in git (a cloud place or branch, a checkout on the machine, an account folder): it
// notices changes (its own writers poke it, the file watch nudges it, and an unwatched one looks now and then),
// tells the id's event stream, and commits once the folder has been quiet for 2 s, or at the latest once a change
// has waited 15 s.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task/task.h"
#include "places/news.h"
#include "places/records.h"

namespace torvane {

class Store;

struct Keeper;

// What differs between the folders a keeper keeps.
class TreeKind {
 public:
  virtual ~TreeKind() = default;
  // Commits what is due; true when nothing is left to commit.
  virtual bool commit(const std::string& who, const std::string& subject) = 0;
  // The tree's stamps now; none when they can't be taken.
  virtual std::optional<Stamps> stamps() = 0;
  // A checkout on the machine that is not the program's: never watched, forgotten when idle.
  virtual bool foreign() const { return false; }
};

struct Keeper {
  explicit Keeper(std::string id) : id(std::move(id)) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  const std::string id;  // also the event stream key it tells
  std::unique_ptr<TreeKind> tree;
  std::atomic<bool> poked{false};   // the program's own writes
  std::atomic<bool> nudged{false};  // the file watch saw something
  bool woken() const { return poked || nudged; }

  std::mutex mu;        // over who, subject and wrote
  std::string who;      // the next commit's author; "" lets the tree kind decide
  std::string subject;  // the next commit's subject; "" makes one from the changes
  // Files a person changed through the program in a checkout: the stamp right after the write, none for a removal.
  std::map<std::string, std::optional<Stamp>> wrote;

  std::mutex git;  // one commit or sync of this keeper at a time
  std::atomic<bool> watched{false};
  // Cancelled when the keeper ends; the file watch ends with it.
  Context life = Context::withCancel(Context::background());

  // What one pass leaves for the next. Only the pass that runs touches it: passes of a keeper never overlap.
  struct Passes {
    bool begun = false;
    Stamps old;  // the stamps of the last look
    Clock::time_point lastChange{}, firstChange{}, lastLook{};
    bool pending = true;      // a change waits for its commit
    bool busy = false;        // pokes came during the last look: the next waits a second after it
    Clock::time_point due{};  // the next pass when nothing wakes the keeper
  } passes;

  // The shared scheduler's bookkeeping, under its lock.
  struct Slot {
    enum class In { none, timed, ready, running } in = In::none;
    Clock::time_point at{};
    Clock::time_point notBefore{};
    bool again = false;  // woken while its pass ran
  } slot;

  // Holding the git lock: takes who and subject and lets the tree kind commit. True when nothing is left.
  bool commit();
};

// The id's keeper, made and started on first use, or null when the id names no folder (rootOf); runs change on it
// under its lock and pokes it without waiting. Every keeper started so runs on the few threads all keepers share.
std::shared_ptr<Keeper> attend(const std::string& id, const std::function<void(Keeper&)>& change = nullptr);
// Wakes the id's keeper, when it has one, to look; never makes one.
void nudge(const std::string& id);
// Commits what is uncommitted at once, holding the place's gate exclusive, through the id's keeper: one made here
// first watches the folder and takes its stamps, and stays to keep the folder once the commit is made. With
// whenFree only a gate that is free at once is taken: false, with nothing committed, when it is not.
bool settle(const std::string& id, bool whenFree = false);
// The keeper is still the registered keeper of its id.
bool current(const std::shared_ptr<Keeper>& k);
// The keepers whose folder (rootOf of their id) is exactly the folder.
std::vector<std::shared_ptr<Keeper>> keepersAt(const std::string& folder);

// The kept files of a folder as git lists them (tracked and untracked, the standard exclusions applied); none when
// git fails.
std::optional<std::vector<std::string>> keptFiles(const std::string& folder);
// Every kept file's stamp (links followed) by its path, plus ".git/HEAD", ".git/packed-refs" and every file under
// the common git folder's refs as ".git/refs/...". None when the files can't be listed.
std::optional<Stamps> treeStamps(const std::string& folder);
struct StampChange {
  std::vector<std::string> paths;  // changed, added or gone, outside ".git/"; in no particular order
  bool git = false;                // some ".git/" stamp changed
};
StampChange stampDiff(const Stamps& before, const Stamps& now);

// The payload of a "tree" event for the changed paths of a store. Until the place protocol sets its own the keeper
// sends {"paths": [...], "dirs": {}}.
using StirPayload = std::function<nlohmann::json(Store& store, const std::vector<std::string>& paths)>;
void setStirPayload(StirPayload make);
nlohmann::json stirFor(const std::string& id, const std::vector<std::string>& paths);

// How a keeper's passes meet time. The running program's keepers share a few threads and the steady clock; tests
// run a keeper's passes on their own thread with a clock of their own.
class KeepTime {
 public:
  virtual ~KeepTime() = default;
  virtual Clock::time_point now() = 0;
  // Waits until t. A poke or a nudge ends the wait sooner, unless one was already waiting when the wait began.
  virtual void waitUntil(Keeper& k, Clock::time_point t) = 0;
};

// Runs the keeper's passes on this thread, waiting through time between them, until it is no longer current. The
// same passes as the shared threads run: a look when poked or nudged (a second after the last under a stream of
// them), every second while a change waits, every fifth second when idle and unwatched, and when watched only
// when woken or on a slow safety tick.
void keep(const std::shared_ptr<Keeper>& k, KeepTime& time);

// How many keepers the shared threads run, and how many of those are watched.
struct KeepersRunning {
  size_t keepers = 0, watched = 0;
};
KeepersRunning keepersRunning();

// Registers a keeper of the id with the tree kind that make gives, replacing any registered one (which ends), and
// does not run it: whoever enlists runs keep (tests run it with a clock of their own).
std::shared_ptr<Keeper> enlist(const std::string& id, const std::function<std::unique_ptr<TreeKind>(Keeper&)>& make);

// The listener that wakes the keepers of what the program wrote.
std::shared_ptr<PlaceNews> keeperNews();

// Settles the place and each of its branches: what is uncommitted is committed. With whenFree a place or branch
// whose gate is held is passed over.
void settlePlace(const std::string& owner, const std::string& name, bool whenFree = false);
// Settles every place and branch once.
void settleTrees();

}  // namespace torvane
