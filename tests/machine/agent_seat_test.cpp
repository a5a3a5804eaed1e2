/*
 * Checks how a folder on the machine is mapped to the place it sits in, and how a person's write
 * there reaches the keeper of that checkout. The fixture points HOME into a temporary directory
 * and builds the desktop folder under it, so both tests have a tree of their own. The second test
 * notes writes under an id from localID and reads them back through attend.
 */
#include "machine/agent_seat.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/scoped_env.h"
#include "keeper/keeper.h"
#include "keeper/local_places.h"
#include "support/files.h"
#include "support/git.h"
#include "support/process.h"
#include "support/wait.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

class MachineSeat : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path() + "/home");
    desk = dir.path() + "/home/Torvane";
    fs::create_directories(desk + "/ann/site/book/part");
    fs::create_directories(desk + "/.hidden/a/b");
  }
  testing::TempDir dir;
  testing::ScopedEnv env;
  std::string desk;
};

TEST_F(MachineSeat, AFolderDeepInAPlaceSitsInThatPlace) {
  struct Case {
    std::string folder, home, sub;
  };
  // A folder splits into its place and the path below it: ann/site/book/part gives ann/site and
  // "book/part". Where no place lies above, the folder is its own seat and sub is empty.
  const std::vector<Case> cases = {
      {desk + "/ann/site/book", desk + "/ann/site", "book"},
      {desk + "/ann/site/book/part", desk + "/ann/site", "book/part"},
      {desk + "/ann/site", desk + "/ann/site", ""},
      {desk + "/ann", desk + "/ann", ""},
      {desk + "/.hidden/a/b", desk + "/.hidden/a/b", ""},  // not an account's place
      {dir.path(), dir.path(), ""},
  };
  for (const auto& c : cases) {
    SeatHome h = seatHome(c.folder);
    EXPECT_EQ(fs::path(h.folder).lexically_normal(), fs::path(c.home).lexically_normal()) << c.folder;
    EXPECT_EQ(h.sub, c.sub) << c.folder;
    EXPECT_EQ(h.id, localID(h.folder)) << c.folder;
  }
  // The desktop folder reached through a link is the same folder.
  fs::create_symlink(desk, dir.path() + "/desk-link");
  SeatHome linked = seatHome(dir.path() + "/desk-link/ann/site/book");
  EXPECT_EQ(linked.sub, "book");
  // The seat comes back with links resolved, so the expected path is made canonical as well.
  EXPECT_EQ(linked.folder, fs::canonical(desk + "/ann/site").string());
}

TEST_F(MachineSeat, APersonsWriteIsNotedForTheCheckoutsKeeper) {
  std::string place = desk + "/ann/site";
  testing::git(place, {"init", "-q", "-b", "main"});
  // Two things set this checkout apart from the foreign folder below: it lies under the desktop
  // folder and it has a torvane remote.
  testing::git(place, {"remote", "add", "torvane", "https://example.invalid/ann/site.git"});
  testing::spit(place + "/book/ch1.md", "one");
  std::string id = localID(place);
  ASSERT_EQ(rootOf(id), place);
  noteGesture(id, "book/ch1.md");
  noteGesture(id, "gone.md");
  noteGesture(id, ".chats/c/1.json");  // a dot name people read: not the keeper's business
  std::map<std::string, std::optional<Stamp>> wrote;
  attend(localID(fs::canonical(place).string()), [&](Keeper& k) { wrote = k.wrote; });
  // Three gestures leave two entries: the written file with its stamp (size 3 for "one"), and
  // gone.md, which was never created, with an empty one.
  ASSERT_EQ(wrote.size(), 2u);
  ASSERT_TRUE(wrote["book/ch1.md"].has_value());
  EXPECT_EQ(wrote["book/ch1.md"]->size, 3);
  EXPECT_FALSE(wrote["gone.md"].has_value());

  // A folder that is not the program's is left alone.
  std::string foreign = dir.path() + "/elsewhere";
  fs::create_directories(foreign);
  testing::git(foreign, {"init", "-q"});
  testing::spit(foreign + "/a.md", "x");
  std::string fid = localID(foreign);
  noteGesture(fid, "a.md");
  std::map<std::string, std::optional<Stamp>> none;
  attend(localID(fs::canonical(foreign).string()), [&](Keeper& k) { none = k.wrote; });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace torvane
