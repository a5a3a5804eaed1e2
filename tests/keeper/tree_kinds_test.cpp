/*
 * Drives keepers over real repositories and reads back git's history, the place's events and the
 * thread count to see what was committed, announced and pushed. The first group works on cloud
 * places, where files are written through the store or straight to disk; the second works on
 * clones of a cloud place, where a write must be recorded with the keeper before it is committed.
 * Tests reach a keeper through attend, then either wait for it to act or call settle to have the
 * commit made at once. Work that runs on other threads is polled for. Hooks, environment variables
 * and the watch limit are process-wide and are put back after use.
 */
#include "keeper/tree_kinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "keeper/keeper.h"
#include "keeper/local_accounts.h"
#include "keeper/local_places.h"
#include "keeper/os_linux.h"
#include "live/events.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/place_fixture.h"
#include "places/place_gate.h"
#include "support/events.h"
#include "support/files.h"
#include "support/git.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::eventually;

using testing::eventsOf;

using namespace std::chrono_literals;
using testing::slurp;
using testing::spit;

using testing::git;

// Waits, generously, for a test to come true.
std::string tracked(const std::string& folder) { return gitAt(folder, {"ls-tree", "-r", "--name-only", "HEAD"}).first; }

// In these places a file needs no record of who wrote it to be committed; a known writer merely
// decides the commit's author.
class CloudKeeper : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    setStirPayload(nullptr);  // these tell the keeper's own payload
    setenv("TORVANE_SERVICE_DOMAIN", "torvane.test", 1);
  }
  void TearDown() override {
    unsetenv("TORVANE_SERVICE_DOMAIN");
    PlaceFixture::TearDown();
  }
  // Writes as the given user, with an empty name for an anonymous one. The place must exist
  // already, as its id is looked up and dereferenced unchecked. A returned error counts as true,
  // so callers assert false.
  Err put(const std::string& owner, const std::string& name, const std::string& who, const std::string& path,
          const std::string& text) {
    DiskStore store = storeAt(owner, name, *idByLoc(owner, name), who);
    StringBody body(text);
    return store.put(path, body);
  }
  // Subjects come newest first, one to a line: a commit on top of the fixture's own gives "Add
  // n.md\nfirst". A repository without commits gives an empty string.
  std::string subjects(const std::string& folder) { return gitAt(folder, {"log", "--format=%s"}).first; }
};

TEST_F(CloudKeeper, AFileWrittenThroughTheStoreIsCommittedWithinSeconds) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  // Used just for the failure message, to show how long the wait took.
  auto start = Clock::now();
  ASSERT_FALSE(put("ann", "notes", "bob", "hello.md", "hello\n"));
  // Two quiet seconds and a look: about 3 s. The wait is generous so that a slow machine does not fail it.
  ASSERT_TRUE(eventually([&] { return subjects(folder) == "Add hello.md"; }))
      << "after " << std::chrono::duration<double>(Clock::now() - start).count() << " s";
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an <%ae>"}), "bob <bob@torvane.test>");
  // The gate is left free once the commit is made.
  ASSERT_TRUE(eventually([&] { return bool(tryLockPlace(id)); }, 5s));
  EXPECT_EQ(git(folder, {"status", "--porcelain"}), "");
}

TEST_F(CloudKeeper, TheFileWatchWakesAnIdleKeeperForChangesMadeBehindItsBack) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  commit("ann", "notes");
  auto k = attend(id);
  ASSERT_TRUE(k);
  // The write below must find the watch in place, or the test would not show that the watch woke
  // the keeper.
  ASSERT_TRUE(eventually([&] { return k->watched.load(); })) << "the place is watched";
  // Once the first commit attempt is over nothing is pending, and a watched keeper skips its ticks.
  std::this_thread::sleep_for(3s);
  // Remembers where the event log ends now, so that events from the first commit attempt are not
  // searched.
  int64_t seen = logSince(id, 0).cur;
  spit(folder + "/behind.md", "written by something else\n");
  // Looks for a tree event that names exactly the one file, so an event with further paths does
  // not count.
  auto told = [&] {
    for (const auto& e : eventsOf(id, seen))
      if (e["type"] == "tree" && e["paths"] == nlohmann::json({"behind.md"})) return true;
    return false;
  };
  EXPECT_TRUE(eventually(told));
  EXPECT_TRUE(eventually([&] { return subjects(folder) == "Add behind.md\nfirst"; }));
}

// Reads the kernel's count for this process. In "Threads:\t12" the label takes 8 characters, and
// stoi skips the tab and gives 12; without such a line the result is -1.
int threadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(CloudKeeper, ManyResidentKeepersShareAFewThreadsAndEachCommitsWhatIsWrittenBehindItsBack) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; i++) ids.push_back(place("ann", "p" + std::to_string(i)));
  // The shared threads and the watch's thread start with the first keeper.
  auto first = attend(ids[0]);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return first->watched.load(); }));
  // Taken after the first keeper is watched, so that the shared threads are already part of the
  // baseline.
  int before = threadsNow();
  std::vector<std::shared_ptr<Keeper>> held;
  for (const auto& id : ids) held.push_back(attend(id));
  // A keeper starts watching on its own time, so all of them are polled until the last one does.
  ASSERT_TRUE(eventually([&] {
    for (const auto& k : held)
      if (!k->watched) return false;
    return true;
  }));
  // One thread of slack is allowed. A thread for each keeper would add 59 to the baseline, far
  // past it.
  EXPECT_LE(threadsNow(), before + 1) << "keepers cost no threads of their own";
  // At least, not exactly: the numbers cover the whole process, where other keepers may be
  // running.
  EXPECT_GE(keepersRunning().keepers, ids.size());
  EXPECT_GE(keepersRunning().watched, ids.size());
  // Once each has made its first commit attempt, something else writes into every place.
  std::this_thread::sleep_for(3s);
  for (size_t i = 0; i < ids.size(); i++) spit(placeDir("ann", "p" + std::to_string(i)) + "/behind.md", "b\n");
  // These places had no commit before, so the history is the single subject with nothing below it.
  for (size_t i = 0; i < ids.size(); i++)
    EXPECT_TRUE(eventually([&] { return subjects(placeDir("ann", "p" + std::to_string(i))) == "Add behind.md"; })) << i;
  EXPECT_LE(threadsNow(), before + 1);
}

TEST_F(CloudKeeper, PastTheWatchLimitAKeeperLooksOnItsOwn) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  commit("ann", "notes");
  // The limit is set to what is already held, so not one more watch can be added.
  capWatches(watchesHeld());
  auto k = attend(id);
  ASSERT_TRUE(k);
  // Its first pass tries to watch and can't; once its first commit attempt is over nothing is pending.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(k->watched);
  EXPECT_GE(keepersRunning().keepers, 1u);
  spit(folder + "/behind.md", "written by something else\n");
  // No watch can report this file, so the commit shows that the keeper's own looks found it.
  EXPECT_TRUE(eventually([&] { return subjects(folder) == "Add behind.md\nfirst"; }));
  // Lifted again, as the limit would otherwise keep later tests from watching.
  capWatches(SIZE_MAX);
}

TEST_F(CloudKeeper, SettleCommitsWhatIsLeftHoldingTheGate) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  spit(folder + "/left.md", "left by an earlier run\n");
  auto edit = lockPlace(id, true);  // an edit in progress
  Signal done;
  // Settling blocks while the gate is held, so it runs on a thread of its own and the test keeps
  // the gate meanwhile.
  std::thread t([&] {
    settle(id);
    done.close();
  });
  EXPECT_FALSE(done.waitUntil(Clock::now() + 500ms)) << "settling waits for the edit";
  // The file has been there all along, but nothing may be committed while someone else holds the
  // gate.
  EXPECT_EQ(subjects(folder), "");
  // Assigning an empty lock gives up the gate, which lets the waiting thread go on.
  edit = PlaceLock();
  ASSERT_TRUE(done.waitUntil(Clock::now() + 60s));
  t.join();
  EXPECT_EQ(subjects(folder), "Add left.md");
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an <%ae>"}), "ann <ann@torvane.test>")
      << "the owner, when no writer is known";
}

TEST_F(CloudKeeper, SettlingTheTreesSettlesEveryPlaceAndBranchOnce) {
  place("ann", "notes");
  commit("ann", "notes");
  // The branch gets its own folder and starts from the commit made above, which is why a.md and
  // the subject "first" turn up in both histories below.
  ASSERT_FALSE(addBranch("ann", "notes@draft"));
  place("bob", "book");
  spit(placeDir("ann", "notes") + "/n.md", "n\n");
  spit(placeDir("ann", "notes@draft") + "/d.md", "d\n");
  spit(placeDir("bob", "book") + "/chapter.md", "c\n");
  settleTrees();
  EXPECT_EQ(subjects(placeDir("ann", "notes")), "Add n.md\nfirst");
  EXPECT_EQ(subjects(placeDir("ann", "notes@draft")), "Add d.md\nfirst");
  // This place was never committed to, so its history has no "first" beneath the new subject.
  EXPECT_EQ(subjects(placeDir("bob", "book")), "Add chapter.md");
  EXPECT_EQ(tracked(placeDir("ann", "notes")), "a.md\nn.md");
  EXPECT_EQ(tracked(placeDir("ann", "notes@draft")), "a.md\nd.md");
  // Settling leaves every place and branch its resident keeper, watching its folder.
  for (const std::string& folder :
       {placeDir("ann", "notes"), placeDir("ann", "notes@draft"), placeDir("bob", "book")}) {
    auto held = keepersAt(folder);
    // One keeper to a folder: settling must neither leave it without one nor add a second.
    ASSERT_EQ(held.size(), 1u) << folder;
    EXPECT_TRUE(held[0]->watched) << folder;
  }
}

TEST_F(CloudKeeper, TheLastWriterAuthorsTheCommitAndAnAnonymousOneChangesNothing) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  ASSERT_FALSE(put("ann", "notes", "carl", "one.md", "1\n"));
  ASSERT_FALSE(put("ann", "notes", "bob", "two.md", "2\n"));
  // Written last but by nobody known, so it leaves bob, the last named writer, as the author of
  // all three files.
  ASSERT_FALSE(put("ann", "notes", "", "three.md", "3\n"));
  settle(id);
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an|%s"}), "bob|Add 3 files");
  ASSERT_FALSE(put("ann", "notes", "", "four.md", "4\n"));
  settle(id);
  // The commit before used up the record of bob, so an anonymous write now falls back to the
  // owner, ann.
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an|%s"}), "ann|Add four.md");
}

// Settling only when free passes over a place whose gate is held and commits nothing; the keeper still commits
// once the gate is given back.
TEST_F(CloudKeeper, SettlingWhenFreePassesOverAHeldPlace) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  spit(folder + "/a.md", "a\n");
  {
    // The inner block ends this lock, so the gate is free for the second attempt after it.
    auto held = lockPlace(id, true);
    // With the second argument true, a held gate makes settle return false at once instead of
    // waiting.
    EXPECT_FALSE(settle(id, true));
    EXPECT_EQ(tracked(folder), "");
  }
  EXPECT_TRUE(settle(id, true));
  EXPECT_EQ(tracked(folder), "a.md");
}

TEST_F(CloudKeeper, ACommitTellsPushAndTheCommittedPaths) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  int64_t seen = logSince(id, 0).cur;
  spit(folder + "/dir/a.md", "a\n");
  spit(folder + "/b.md", "b\n");
  settle(id);
  // Tree events may also come from the keeper's looks before the commit. The one that follows a
  // push is the one that lists the committed paths.
  bool pushed = false;
  for (const auto& e : eventsOf(id, seen)) {
    if (e["type"] == "push") {
      pushed = true;
      // Two fields, the type among them, so a push does not list any paths.
      EXPECT_EQ(e.size(), 2u) << e.dump();
    }
    if (e["type"] == "tree" && pushed) {
      // The paths come sorted, though dir/a.md was written first.
      EXPECT_EQ(e["paths"], nlohmann::json({"b.md", "dir/a.md"}));
      // No payload hook is set in this test, and the keeper's own payload leaves dirs empty.
      EXPECT_EQ(e["dirs"], nlohmann::json::object());
      return;
    }
  }
  ADD_FAILURE() << "no push followed by the committed paths";
}

TEST_F(CloudKeeper, CommittedPathsAndSubjectsCarryTheFilesRealNames) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  int64_t seen = logSince(id, 0).cur;
  // A backslash, a quote and a tab are characters git escapes and wraps in quotes in its usual
  // listings. Taking such a listing as it stands would put the escaped form into the subject and
  // the event.
  const std::string odd = "back\\slash\"quote\t.txt";
  spit(folder + "/" + odd, "x\n");
  settle(id);
  EXPECT_EQ(gitAt(folder, {"log", "-1", "--format=%s"}).first, "Add " + odd);
  bool pushed = false;
  for (const auto& e : eventsOf(id, seen)) {
    if (e["type"] == "push") pushed = true;
    if (e["type"] == "tree" && pushed) {
      EXPECT_EQ(e["paths"], nlohmann::json({odd}));
      return;
    }
  }
  ADD_FAILURE() << "no push followed by the committed paths";
}

TEST_F(CloudKeeper, TheTreeEventTakesItsPayloadFromTheHook) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  // The keeper's own looks may call the hook on its task too, even after this test: it holds only what it owns.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> keys;
  };
  auto seen = std::make_shared<Seen>();
  // What the hook returns fills the tree event. It captures the shared pointer by value, so a late
  // call after the test has returned still finds its data.
  setStirPayload([seen](Store& store, const std::vector<std::string>& paths) {
    std::string key = store.self().key;
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->keys.push_back(key);
    return nlohmann::json{{"paths", paths}, {"dirs", {{"", "rows"}}}};
  });
  int64_t after = logSince(id, 0).cur;
  spit(folder + "/b.md", "b\n");
  settle(id);
  // The hook is process-wide, so it is taken out before the results are looked at.
  setStirPayload(nullptr);
  bool found = false;
  // Looks and commits can both send tree events, so one that carries the hook's rows is enough.
  for (const auto& e : eventsOf(id, after))
    if (e["type"] == "tree") found = found || e["dirs"] == nlohmann::json{{"", "rows"}};
  EXPECT_TRUE(found);
  // A call already under way may still be adding a key, so the list is read under its lock.
  std::lock_guard<std::mutex> lock(seen->mu);
  ASSERT_FALSE(seen->keys.empty());
  EXPECT_EQ(seen->keys.back(), "ann/notes@main") << "the place's own store, read by nobody";
}

TEST_F(CloudKeeper, APlaceWithoutFilesHasNothingToCommit) {
  std::string id = place("ann", "notes");
  int64_t seen = logSince(id, 0).cur;
  auto k = attend(id);
  ASSERT_TRUE(k);
  // Having nothing to commit counts as success, not as failure.
  EXPECT_TRUE(k->commit());
  // HEAD names no commit, which shows that no empty one was made.
  EXPECT_FALSE(gitAt(placeDir("ann", "notes"), {"rev-parse", "--verify", "--quiet", "HEAD"}).second);
  for (const auto& e : eventsOf(id, seen)) EXPECT_NE(e["type"], "push") << e.dump();
}

TEST_F(CloudKeeper, TemporariesOfPutsAreNeverCommitted) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  // Even where the exclude file has lost its line.
  spit(gitDirOf(folder) + "/info/exclude", "");
  // One leftover at the top and one in a subfolder, so the names must be passed over at any depth
  // shown here, even with the exclude file emptied.
  spit(folder + "/.zull-put-0123abcd", "cut off\n");
  spit(folder + "/deep/er/.zull-put-89abcdef", "cut off\n");
  // Twenty writes to one path while the keeper may be looking. The last one writes 19, which the
  // file must hold at the end.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(put("ann", "notes", "ann", "deep/er/page.md", std::to_string(i)));
  settle(id);
  EXPECT_EQ(tracked(folder), "deep/er/page.md");
  EXPECT_EQ(slurp(folder + "/deep/er/page.md"), "19");
}

TEST_F(CloudKeeper, AnIDWithoutAFolderHasNoKeeper) {
  EXPECT_EQ(attend("no-such-id"), nullptr);
  // There is nothing to check afterwards: settling an unknown id just has to return.
  settle("no-such-id");
  EXPECT_EQ(attend("@ann"), nullptr) << "an account space has no keeper on the cloud";
}

// A cloud place and a checkout of it on "the machine": a clone whose remote is "torvane", known by a local id.
class Checkout : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "notes");
    cloud = placeDir("ann", "notes");
    commit("ann", "notes");
    // The first clone is the one the keeper looks after. The second plays another machine, which
    // pushes commits to the cloud.
    mine = cloneTo("mine");
    other = cloneTo("other");
    localKey = localID(mine);
  }
  // The remote's name matters: a folder without a remote of that name is foreign to the keeper.
  // The identity goes into the clone's own configuration, so commits work whatever the machine has
  // set up.
  std::string cloneTo(const std::string& name) {
    std::string to = dir.path() + "/" + name;
    git("", {"clone", "-q", "-o", "torvane", cloud, to});
    git(to, {"config", "user.email", "t@t.io"});
    git(to, {"config", "user.name", "t"});
    return to;
  }
  // Commits directly with git and does not push, so the keeper has no record of the write.
  void change(const std::string& folder, const std::string& file, const std::string& text) {
    spit(folder + "/" + file, text);
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "change " + file});
  }
  // A missing file gives no stamp, the same value that stands for a removal in the keeper's record
  // of writes.
  std::optional<Stamp> stampNow(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return stampOf(st);
  }
  std::string cloud, mine, other, localKey;
};

TEST_F(Checkout, OnlyWhatAPersonWroteAndNobodyChangedSinceIsCommittedAndPushed) {
  spit(mine + "/kept.md", "written through the program\n");
  spit(mine + "/edited.md", "written through the program\n");
  spit(mine + "/untracked.md", "u\n");
  spit(mine + "/elsewhere.md", "another program wrote this\n");
  // Taken before the editor's change below, so it describes the file as the program left it.
  auto keptStamp = stampNow(mine + "/kept.md");
  auto editedStamp = stampNow(mine + "/edited.md");
  fs::remove(mine + "/a.md");
  fs::remove(mine + "/untracked.md");
  // The function passed to attend gets the keeper itself, which is how the writes are recorded. At
  // commit time a file must still match its stamp to be taken.
  ASSERT_TRUE(attend(localKey, [&](Keeper& k) {
    k.wrote["kept.md"] = keptStamp;
    k.wrote["edited.md"] = editedStamp;
    k.wrote["a.md"] = std::nullopt;          // a tracked file the person removed
    k.wrote["untracked.md"] = std::nullopt;  // never tracked: nothing to commit
  }));
  // The user changes one of them in an editor before the keeper commits.
  std::this_thread::sleep_for(20ms);
  // The pause gives this write a later modification time, and the text has another length, so the
  // file no longer looks as it did when recorded.
  spit(mine + "/edited.md", "the editor's version, longer than before\n");
  settle(localKey);
  // The two are kept.md, added, and a.md, removed. The edited file no longer matches its stamp,
  // untracked.md was never in git, and elsewhere.md was never recorded.
  EXPECT_EQ(git(mine, {"log", "-1", "--format=%s"}), "Edit 2 files");
  EXPECT_EQ(git(mine, {"show", "--name-status", "--format=", "HEAD"}), "D\ta.md\nA\tkept.md");
  EXPECT_EQ(git(mine, {"log", "-1", "--format=%an"}), "t") << "a checkout's commits are the user's own";
  // The push runs on its own task.
  ASSERT_TRUE(eventually([&] {
    return gitAt(cloud, {"rev-parse", "HEAD"}).first == git(mine, {"rev-parse", "HEAD"});
  }));
  // The push brought the files in the cloud's folder up to date too, not just its branch.
  EXPECT_EQ(slurp(cloud + "/kept.md"), "written through the program\n");
  auto k = attend(localKey);
  // The keeper's own task may be using the record, so it is read under the keeper's lock.
  std::lock_guard<std::mutex> lock(k->mu);
  // Entries that led to no commit, such as edited.md, are dropped along with the committed ones.
  EXPECT_TRUE(k->wrote.empty());
}

TEST_F(Checkout, WhereGitKnowsNoIdentityTheAccountOfTheCheckoutSignsItsCommits) {
  // git may only take an identity from its configuration here, and finds none in any.
  spit(dir.path() + "/empty.gitconfig", "");
  // Pointing git at an empty file hides whatever identity the user running the tests has
  // configured.
  setenv("GIT_CONFIG_GLOBAL", (dir.path() + "/empty.gitconfig").c_str(), 1);
  setenv("TORVANE_SERVICE_DOMAIN", "torvane.test", 1);
  std::string account = dir.path() + "/desk/ann";
  fs::create_directories(account);
  registerLocalAccount(account, "ann", "");
  struct Case {
    std::string folder, author;  // "" when nothing may be committed
  };
  // The first clone lies inside the registered account's folder and is signed by that account. The
  // second lies outside it, so no identity can be found and its commit must not be made.
  const std::vector<Case> cases = {{account + "/notes", "ann <ann@torvane.test>"}, {dir.path() + "/loose", ""}};
  for (const auto& c : cases) {
    // Cloned by hand because cloneTo would write an identity into the configuration.
    git("", {"clone", "-q", "-o", "torvane", cloud, c.folder});
    // Keeps git from making up an identity out of the login and host names, which would let the
    // second case commit.
    git(c.folder, {"config", "user.useConfigOnly", "true"});
    std::string head = git(c.folder, {"rev-parse", "HEAD"});
    spit(c.folder + "/new.md", "written through the program\n");
    auto stamp = stampNow(c.folder + "/new.md");
    // The id is taken from the path with symbolic links resolved.
    std::string key = localID(fs::canonical(c.folder).string());
    ASSERT_TRUE(attend(key, [&](Keeper& k) { k.wrote["new.md"] = stamp; }));
    settle(key);
    if (c.author.empty()) {
      // HEAD is where it was, so the recorded write stayed uncommitted.
      EXPECT_EQ(git(c.folder, {"rev-parse", "HEAD"}), head) << c.folder;
    } else {
      EXPECT_EQ(git(c.folder, {"log", "-1", "--format=%an <%ae>"}), c.author) << c.folder;
      EXPECT_EQ(git(c.folder, {"status", "--porcelain"}), "") << c.folder;
    }
  }
  // The account and both variables belong to the process, so they are removed for the tests that
  // follow.
  dropLocalAccount(fs::canonical(account).string());
  unsetenv("TORVANE_SERVICE_DOMAIN");
  unsetenv("GIT_CONFIG_GLOBAL");
}

TEST_F(Checkout, ForwardMovesOnlyBranchesNobodyHasOutThatAreBehind) {
  // In the other clone: the cloud gets three branches; mine tracks them all.
  for (std::string b : {"ahead", "behind"}) {
    // The second branch starts from the first, so "behind" also contains the commit that made
    // ahead.md.
    git(other, {"checkout", "-q", "-b", b});
    change(other, b + ".md", b + "\n");
    git(other, {"push", "-q", "torvane", b});
  }
  git(mine, {"fetch", "-q", "torvane"});
  // Both local branches start level with the cloud's.
  for (std::string b : {"ahead", "behind"}) git(mine, {"branch", "-q", "--track", b, "torvane/" + b});
  // "ahead" has a commit of its own in mine; the cloud moves both.
  git(mine, {"checkout", "-q", "ahead"});
  change(mine, "mine.md", "mine\n");
  // Back on main, so that neither branch is checked out and being out can't be the reason "ahead"
  // stays put.
  git(mine, {"checkout", "-q", "main"});
  std::string aheadWas = git(mine, {"rev-parse", "ahead"});
  for (std::string b : {"ahead", "behind"}) {
    git(other, {"checkout", "-q", b});
    change(other, b + "-2.md", "more\n");
    git(other, {"push", "-q", "torvane", b});
  }
  // The cloud's new commits are fetched here, so forward finds them in the remote-tracking
  // branches.
  git(mine, {"fetch", "-q", "torvane"});
  forward(mine);
  // "behind" is the last branch listed, and still moved.
  EXPECT_EQ(git(mine, {"rev-parse", "behind"}), git(mine, {"rev-parse", "torvane/behind"}));
  // This branch and its cloud copy have one commit each that the other lacks. Moving it would drop
  // the commit with mine.md, so it stays.
  EXPECT_EQ(git(mine, {"rev-parse", "ahead"}), aheadWas);
  EXPECT_EQ(git(mine, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST_F(Checkout, IntegrateFastForwardsACleanCheckoutOnly) {
  change(other, "news.md", "news\n");
  git(other, {"push", "-q", "torvane", "main"});
  // Fetches and then moves the branch forward; the clone was clean and had no commits of its own.
  integrate(localKey);
  EXPECT_EQ(git(mine, {"rev-parse", "HEAD"}), git(other, {"rev-parse", "HEAD"}));
  EXPECT_EQ(slurp(mine + "/news.md"), "news\n");

  change(other, "more.md", "more\n");
  git(other, {"push", "-q", "torvane", "main"});
  // An uncommitted change to a tracked file, which is enough to hold the merge back.
  spit(mine + "/a.md", "an edit in progress\n");
  std::string was = git(mine, {"rev-parse", "HEAD"});
  integrate(localKey);
  EXPECT_EQ(git(mine, {"rev-parse", "HEAD"}), was) << "a dirty work tree is not merged";
  EXPECT_EQ(git(mine, {"rev-parse", "torvane/main"}), git(other, {"rev-parse", "HEAD"})) << "but it is fetched";
  EXPECT_EQ(slurp(mine + "/a.md"), "an edit in progress\n");
}

TEST_F(Checkout, IntegrateLeavesACheckoutThatMovedApartFromTheCloudAsItIsAndSaysSo) {
  change(other, "a.md", "theirs\n");
  git(other, {"push", "-q", "torvane", "main"});
  // Both sides now have a commit of their own on the same parent, so a fast-forward is impossible,
  // and both touch the same file.
  change(mine, "a.md", "mine\n");
  std::string was = git(mine, {"rev-parse", "HEAD"});
  FILE* log = tmpfile();
  ASSERT_TRUE(log);
  setLogSink(log);
  integrate(localKey);
  setLogSink(nullptr);
  rewind(log);
  std::string said;
  // The character is kept as an int so that EOF stays distinct from any byte in the log.
  for (int c; (c = fgetc(log)) != EOF;) said += char(c);
  fclose(log);
  EXPECT_NE(said.find(mine + " and its cloud copy have each moved on"), std::string::npos) << said;
  EXPECT_EQ(git(mine, {"rev-parse", "HEAD"}), was);
  EXPECT_EQ(slurp(mine + "/a.md"), "mine\n");
  EXPECT_EQ(git(mine, {"rev-parse", "torvane/main"}), git(other, {"rev-parse", "HEAD"})) << "fetched all the same";

  // Once the cloud's commits are in, nothing more is said.
  git(mine, {"reset", "-q", "--hard", "torvane/main"});
  log = tmpfile();
  setLogSink(log);
  integrate(localKey);
  setLogSink(nullptr);
  // The position in the fresh file is still 0, so not a single character was written to it.
  EXPECT_EQ(ftell(log), 0) << "a checkout in step has nothing to say";
  fclose(log);
}

TEST_F(Checkout, AFolderWithoutTheProgramsRemoteIsForeign) {
  std::string loose = dir.path() + "/loose";
  git("", {"init", "-q", "-b", "main", loose});
  // A repository without the remote still gets a keeper; it is marked foreign rather than refused.
  auto k = attend(localID(loose));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->tree->foreign());
  auto ours = attend(localKey);
  ASSERT_TRUE(ours);
  EXPECT_FALSE(ours->tree->foreign());
  EXPECT_EQ(upstreamOf(mine), "torvane/main");
  // Without an upstream the answer is an empty string.
  EXPECT_EQ(upstreamOf(loose), "");
}

}  // namespace
}  // namespace torvane
