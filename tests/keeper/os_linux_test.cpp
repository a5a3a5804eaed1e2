/*
 * Runs the folder watch against real git trees in a temporary directory and checks what it
 * reports, what it passes over and when it ends. A test starts a watch whose callbacks feed a
 * shared counter and an end signal, changes files, then polls the counter until it moves or stands
 * still. Watches and their limit are counted for the whole process, so a test that lowers the
 * limit must lift it again, and counts are compared with an earlier reading or with zero.
 */
#include "keeper/os_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "keeper/os_unix.h"
#include "places/git_runner.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using testing::spit;

// Counts what the watch reports; shared with the watch's task, which may outlive a failing test.
struct Seen {
  // Raised from the watch's callback while the test's thread reads it, hence atomic.
  std::atomic<int> changes{0};
  Signal ended;
};

// Gives a test its own repository with one file at the top and one in a subfolder. Neither is
// added or committed: a file git merely sees as untracked is enough to have its folder watched.
class WatchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = dir.path() + "/tree";
    ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", tree}).second);
    spit(tree + "/top.md", "top\n");
    spit(tree + "/kept/inner.md", "inner\n");
  }
  // The callbacks hold the shared pointer by value, so the counter lives as long as the watch can
  // call them. Without a context argument nothing cancels the watch, and the test must end it
  // another way.
  bool start(const std::shared_ptr<Seen>& seen, Context ctx = Context::background()) {
    return watchTree(
        tree, [seen] { seen->changes++; }, [seen] { seen->ended.close(); }, ctx);
  }
  // Waits until the count has stopped moving, and gives it.
  int settled(const Seen& seen) {
    // No count equals -1, so at least one pause of 200 ms is made. With 3 changes the loop stores
    // 3, sleeps, and returns 3 if the count still stands there; had it risen to 5, it goes round
    // again.
    int last = -1;
    while (last != seen.changes) {
      last = seen.changes;
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }
  testing::TempDir dir;
  std::string tree;
};

TEST_F(WatchTree, ChangesInKeptFoldersAndInFoldersMadeLaterAreSeen) {
  auto seen = std::make_shared<Seen>();
  auto ctx = Context::withCancel(Context::background());
  ASSERT_TRUE(start(seen, ctx));
  spit(tree + "/kept/inner.md", "changed\n");
  ASSERT_TRUE(eventually([&] { return seen->changes > 0; }));

  // A folder made after the start is watched too: a file made inside it is seen.
  fs::create_directories(tree + "/later");
  ASSERT_TRUE(eventually([&] { return seen->changes > 1; }));
  // Making the folder may be reported more than once. Taking the count only when it stands still
  // keeps a late report of the folder from passing for the new file.
  int before = settled(*seen);
  spit(tree + "/later/new.md", "new\n");
  EXPECT_TRUE(eventually([&] { return seen->changes > before; }));

  // So are git's own folders: a new ref.
  before = settled(*seen);
  spit(tree + "/.git/refs/heads/side", "0000000000000000000000000000000000000000\n");
  EXPECT_TRUE(eventually([&] { return seen->changes > before; }));

  // The signal must still be open here, or the wait below would not show that cancelling closed
  // it.
  EXPECT_FALSE(seen->ended.closed());
  ctx.cancel();
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s)) << "cancelling ends the watch";
}

TEST_F(WatchTree, AFolderNotKeptInGitIsNotWatched) {
  // Made before the start and holding no file, so git lists nothing in it. A folder made after the
  // start is watched even while empty, so the order matters here.
  fs::create_directories(tree + "/empty");
  auto seen = std::make_shared<Seen>();
  auto ctx = Context::withCancel(Context::background());
  ASSERT_TRUE(start(seen, ctx));
  int before = settled(*seen);
  spit(tree + "/empty/quiet.md", "unseen\n");
  // A report that must not come can't be waited for, so it is given half a second to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen->changes, before);
  ctx.cancel();
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s));
}

TEST_F(WatchTree, TheWatchEndsWhenTheTreeIsGone) {
  auto seen = std::make_shared<Seen>();
  // No context is passed, so removing the tree is what has to end this watch.
  ASSERT_TRUE(start(seen));
  fs::remove_all(tree);
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s));
}

TEST_F(WatchTree, AFolderGitCannotListIsNotWatched) {
  auto seen = std::make_shared<Seen>();
  std::string plain = dir.path() + "/plain";
  fs::create_directories(plain);
  EXPECT_FALSE(watchTree(
      plain, [seen] { seen->changes++; }, [seen] { seen->ended.close(); }));
  // Both callbacks are null: a refused start has to return without calling them.
  EXPECT_FALSE(watchTree(dir.path() + "/missing", nullptr, nullptr));
  // A refused start tells of it by its return value alone; the end callback is not called.
  EXPECT_FALSE(seen->ended.closed());
}

// The process's inotify instances, as its descriptors show them.
int inotifyInstances() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and the reading of its link. The error code
    // makes such an entry be skipped instead of throwing.
    std::error_code ec;
    auto to = fs::read_symlink(e.path(), ec);
    if (!ec && to.string() == "anon_inode:inotify") n++;
  }
  return n;
}

TEST_F(WatchTree, ManyTreesShareOneInstanceAndEachHearsOnlyItsOwn) {
  std::vector<std::string> trees;
  std::vector<std::shared_ptr<Seen>> seen;
  auto ctx = Context::withCancel(Context::background());
  for (int i = 0; i < 20; i++) {
    std::string t = dir.path() + "/many/" + std::to_string(i);
    ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", t}).second);
    spit(t + "/sub/a.md", "a\n");
    trees.push_back(t);
    seen.push_back(std::make_shared<Seen>());
    auto s = seen.back();
    ASSERT_TRUE(watchTree(
        t, [s] { s->changes++; }, [s] { s->ended.close(); }, ctx));
  }
  EXPECT_EQ(inotifyInstances(), 1) << "one instance for the process";
  // All trees are settled first and the counts taken in a second pass, so reports that arrive
  // while another tree settles are part of the baseline.
  for (const auto& s : seen) settled(*s);
  std::vector<int> before;
  for (const auto& s : seen) before.push_back(s->changes);
  spit(trees[7] + "/sub/a.md", "changed\n");
  ASSERT_TRUE(eventually([&] { return seen[7]->changes > before[7]; }));
  // Tree 7 has been told by now; the extra pause lets a report delivered to the wrong tree arrive
  // before the counts are compared.
  std::this_thread::sleep_for(300ms);
  for (size_t i = 0; i < seen.size(); i++) {
    if (i != 7) {
      EXPECT_EQ(seen[i]->changes, before[i]) << "tree " << i << " heard another's change";
    }
  }
  // The trees share one context, so a single cancel has to end all 20 watches.
  ctx.cancel();
  for (const auto& s : seen) EXPECT_TRUE(s->ended.waitUntil(Clock::now() + 20s));
}

TEST_F(WatchTree, AnEndedTreeGivesBackItsWatchesButNotTheOnesItShares) {
  // A worktree shares the refs of the repository it belongs to: both trees watch the same folders there.
  ASSERT_TRUE(
      gitAt(tree, {"-c", "user.name=t", "-c", "user.email=t@t.io", "commit", "-q", "--allow-empty", "-m", "x"}).second);
  // The worktree is checked out from the empty commit above.
  std::string side = dir.path() + "/side";
  ASSERT_TRUE(gitAt(tree, {"worktree", "add", "-q", "-b", "side", side}).second);
  // Gives the worktree a folder that the first tree does not have, beside the refs they share.
  spit(side + "/own/b.md", "b\n");

  size_t held = watchesHeld();
  auto a = std::make_shared<Seen>(), b = std::make_shared<Seen>();
  auto ctxA = Context::withCancel(Context::background()), ctxB = Context::withCancel(Context::background());
  ASSERT_TRUE(watchTree(
      tree, [a] { a->changes++; }, [a] { a->ended.close(); }, ctxA));
  size_t withA = watchesHeld();
  EXPECT_EQ(withA - held, keptPaths(tree).folders.size());
  ASSERT_TRUE(watchTree(
      side, [b] { b->changes++; }, [b] { b->ended.close(); }, ctxB));
  size_t both = watchesHeld();
  // If the worktree kept 8 folders and 5 were already watched for the first tree, the second start
  // would add 3, fewer than 8.
  EXPECT_LT(both - withA, keptPaths(side).folders.size()) << "the shared refs are watched once";

  ctxA.cancel();
  ASSERT_TRUE(a->ended.waitUntil(Clock::now() + 20s));
  // What is left is exactly the other tree's.
  EXPECT_TRUE(eventually([&] { return watchesHeld() == held + keptPaths(side).folders.size(); })) << watchesHeld();
  // The other tree still hears a new ref in the folders they shared.
  int before = settled(*b);
  // Written in the tree whose own watch has ended; the worktree hears it because its refs live
  // there.
  spit(tree + "/.git/refs/heads/another", "0000000000000000000000000000000000000000\n");
  EXPECT_TRUE(eventually([&] { return b->changes > before; }));
  EXPECT_FALSE(b->ended.closed());
  ctxB.cancel();
  ASSERT_TRUE(b->ended.waitUntil(Clock::now() + 20s));
  EXPECT_TRUE(eventually([&] { return watchesHeld() == held; })) << watchesHeld();
}

TEST_F(WatchTree, GitsOwnBookkeepingIsNoChangeButItsHeadIs) {
  auto seen = std::make_shared<Seen>();
  auto ctx = Context::withCancel(Context::background());
  ASSERT_TRUE(start(seen, ctx));
  int before = settled(*seen);
  // These files lie directly in .git, a watched folder, so their events do arrive and have to be
  // dropped by name.
  spit(tree + "/.git/index.lock", "");
  fs::remove(tree + "/.git/index.lock");
  spit(tree + "/.git/COMMIT_EDITMSG", "x\n");
  fs::create_directories(tree + "/.git/rebase-merge");
  spit(tree + "/.git/rebase-merge/done", "x\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen->changes, before);
  // HEAD lies in the same folder as the names passed over above, yet it counts as a change.
  spit(tree + "/.git/HEAD", "ref: refs/heads/other\n");
  EXPECT_TRUE(eventually([&] { return seen->changes > before; }));
  ctx.cancel();
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s));
}

TEST_F(WatchTree, PastTheLimitTreesAreNotWatchedAndItIsLoggedOnce) {
  FILE* log = tmpfile();
  ASSERT_TRUE(log);
  setLogSink(log);
  size_t folders = keptPaths(tree).folders.size();
  // With more than two folders, a limit of two further watches is met partway through a start,
  // after some were added.
  ASSERT_GT(folders, 2u);
  auto seen = std::make_shared<Seen>();
  capWatches(watchesHeld() + 2);
  EXPECT_FALSE(start(seen));
  EXPECT_FALSE(start(seen)) << "a second tree fails alike";
  EXPECT_EQ(watchesHeld(), 0u) << "what a failed start added is given back";

  // Room for the tree as it is, none for a folder made later: the watch ends, and the keeper looks instead.
  capWatches(watchesHeld() + folders);
  ASSERT_TRUE(start(seen));
  fs::create_directories(tree + "/later");
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s)) << "a folder that can't be watched ends the watch";
  EXPECT_TRUE(eventually([&] { return watchesHeld() == 0; }));
  // The limit and the log sink outlast this test, so both are put back before the log is read and
  // closed.
  capWatches(SIZE_MAX);
  setLogSink(nullptr);

  fflush(log);
  rewind(log);
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, log)) text.append(buf, n);
  fclose(log);
  size_t lines = 0;
  for (size_t at = text.find("cannot watch"); at != std::string::npos; at = text.find("cannot watch", at + 1)) lines++;
  // Two refused starts and one ended watch ran into the limit, yet one line is logged.
  EXPECT_EQ(lines, 1u) << text;
}

}  // namespace
}  // namespace torvane
