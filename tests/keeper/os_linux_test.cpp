#include "keeper/os_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "places/git_runner.h"
#include "support/wait.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using testing::spit;

// Counts what the watch reports; shared with the watch's task, which may outlive a failing test.
struct Seen {
  std::atomic<int> changes{0};
  Signal ended;
};

class WatchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = dir.path() + "/tree";
    ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", tree}).second);
    spit(tree + "/top.md", "top\n");
    spit(tree + "/kept/inner.md", "inner\n");
  }
  bool start(const std::shared_ptr<Seen>& seen, Context ctx = Context::background()) {
    return watchTree(
        tree, [seen] { seen->changes++; }, [seen] { seen->ended.close(); }, ctx);
  }
  // Waits until the count has stopped moving, and gives it.
  int settled(const Seen& seen) {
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
  int before = settled(*seen);
  spit(tree + "/later/new.md", "new\n");
  EXPECT_TRUE(eventually([&] { return seen->changes > before; }));

  // So are git's own folders: a new ref.
  before = settled(*seen);
  spit(tree + "/.git/refs/heads/side", "0000000000000000000000000000000000000000\n");
  EXPECT_TRUE(eventually([&] { return seen->changes > before; }));

  EXPECT_FALSE(seen->ended.closed());
  ctx.cancel();
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s)) << "cancelling ends the watch";
}

TEST_F(WatchTree, AFolderNotKeptInGitIsNotWatched) {
  fs::create_directories(tree + "/empty");
  auto seen = std::make_shared<Seen>();
  auto ctx = Context::withCancel(Context::background());
  ASSERT_TRUE(start(seen, ctx));
  int before = settled(*seen);
  spit(tree + "/empty/quiet.md", "unseen\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen->changes, before);
  ctx.cancel();
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s));
}

TEST_F(WatchTree, TheWatchEndsWhenTheTreeIsGone) {
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(start(seen));
  fs::remove_all(tree);
  EXPECT_TRUE(seen->ended.waitUntil(Clock::now() + 20s));
}

TEST_F(WatchTree, AFolderGitCannotListIsNotWatched) {
  auto seen = std::make_shared<Seen>();
  std::string plain = dir.path() + "/plain";
  fs::create_directories(plain);
  EXPECT_FALSE(watchTree(plain, [seen] { seen->changes++; }, [seen] { seen->ended.close(); }));
  EXPECT_FALSE(watchTree(dir.path() + "/missing", nullptr, nullptr));
  EXPECT_FALSE(seen->ended.closed());
}

}  // namespace
}  // namespace torvane
