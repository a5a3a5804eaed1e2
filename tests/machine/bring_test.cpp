// Bringing a place from the service: a place asked for and missing is cloned over git smart HTTP, once even
// when two ask at once, with its id and remote set and nothing half-made left.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/bring.h"
#include "machine/local_accounts.h"
#include "machine_fixture.h"
#include "places/git_files.h"
#include "support/events.h"

namespace torvane {
namespace {

// Each test starts signed in as ann, with her account made on this machine and no checkout of the
// place yet. The base fixture supplies the service, its "site" repository and siteID.
class Bring : public testing::MachineServed {
 protected:
  void SetUp() override {
    MachineServed::SetUp();
    signIn("token-ann");
    auto made = addLocalAccount("ann", "token-ann");
    ASSERT_TRUE(made.ok());
    ann = *made;
    recall(*ann);
  }
  // The account's "tree" events telling of exactly these paths, after the seq.
  int told(const std::vector<std::string>& paths, int64_t after) {
    // The paths are compared as a whole array, so an event telling of "site" together with another
    // path does not count for {"site"}. A missing type reads as "" and is passed over.
    int n = 0;
    for (const auto& e : testing::eventsOf("@ann", after))
      if (e.value("type", "") == "tree" && e.contains("paths") && e["paths"] == nlohmann::json(paths)) n++;
    return n;
  }
  // Clones in progress are known by names that start with ".clone-"; rfind with position 0 tests
  // just the start of the name.
  static std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().rfind(".clone-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::shared_ptr<LocalAccount> ann;
};

TEST_F(Bring, AMissingPlaceIsClonedWithItsIdAndRemote) {
  std::string folder = ann->root + "/site";
  // This first call returns null but also sets the clone going, so the loop below has something to
  // wait for: up to 400 steps of 25 ms, or 10 seconds.
  EXPECT_FALSE(placeIn(ann, "site")) << "none until the place lands";
  for (int i = 0; i < 400 && !std::filesystem::exists(folder + "/a.md"); i++) usleep(25000);
  ASSERT_TRUE(std::filesystem::exists(folder + "/a.md"));
  EXPECT_EQ(testing::slurp(folder + "/a.md"), "hello\n");
  EXPECT_EQ(gitID(folder), siteID);
  EXPECT_EQ(gitConf(folder, "remote \"torvane\"", "url"), service() + "/ann/site.git");
  EXPECT_EQ(gitConf(folder, "http \"" + service() + "/\"", "extraHeader"), "") << "the token is never kept";
  EXPECT_TRUE(leftovers(ann->root).empty());
  EXPECT_TRUE(idGates().passed(siteID).closed());

  // The same call that gave null before now finds the checkout, with the service's id and the
  // final folder.
  auto place = placeIn(ann, "site");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->ID(), siteID);
  EXPECT_EQ(place->where().second, folder);
}

TEST_F(Bring, TwoAskingAtOnceCloneOnce) {
  // The wait is taken before either thread starts, so the arrival cannot slip by unnoticed. The
  // log position is read early for the same reason: just events after it are counted.
  auto waiting = idGates().wait(siteID);  // whoever waits for the place to land
  ASSERT_FALSE(waiting.taken);
  int64_t after = logSince("@ann", 0).cur;
  // Each thread writes its own element and both are read after the joins, so no lock is needed.
  Err results[2];
  std::thread a([&] { results[0] = bringPlace(ann, "site"); });
  std::thread b([&] { results[1] = bringPlace(ann, "site"); });
  a.join();
  b.join();
  // An empty Err means success. The message after << is evaluated only when the check fails, so
  // text() is not called on an empty one.
  EXPECT_FALSE(results[0]) << results[0]->text();
  EXPECT_FALSE(results[1]) << results[1]->text();
  EXPECT_EQ(told({"site"}, after), 1) << "one clone landed";
  EXPECT_TRUE(waiting.opened.closed()) << "the place's arrival opened its id gate";
  EXPECT_TRUE(std::filesystem::exists(ann->root + "/site/a.md"));
  EXPECT_TRUE(leftovers(ann->root).empty());
  EXPECT_FALSE(cloneGates().shut(ann->root + "/site"));
}

TEST_F(Bring, APlaceTheServiceRefusesLeavesNothing) {
  // Here a true result is the expected one: it holds the error. Neither the folder, a half-made
  // clone nor a shut gate may remain, or a later try would meet them.
  EXPECT_TRUE(bringPlace(ann, "nothing"));
  EXPECT_FALSE(std::filesystem::exists(ann->root + "/nothing"));
  EXPECT_TRUE(leftovers(ann->root).empty());
  EXPECT_FALSE(cloneGates().shut(ann->root + "/nothing"));
}

TEST_F(Bring, PlaceHereTakesOnlyAValidAccountName) {
  struct Case {
    const char* where;
    bool found;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"ann", true}, {"..", false}, {"a\\b/x", false}, {"nobody-here", false}, {"", true}}) {
    bool found = placeHere(c.where, "token-ann") != nullptr;
    EXPECT_EQ(found, c.found) << c.where;
  }
  EXPECT_FALSE(std::filesystem::exists(torvaneDir() + "/..x"));
  EXPECT_FALSE(std::filesystem::exists(torvaneDir() + "/nobody-here")) << "an address the cloud does not know";
  auto account = placeHere("ann", "token-ann");
  ASSERT_TRUE(account);
  // The account itself is addressed with "@" before its name, unlike a place, which has the id of
  // its repository.
  EXPECT_EQ(account->ID(), "@ann");
}

TEST_F(Bring, ABranchOnlyTheCloudHasIsCheckedOutTracking) {
  ASSERT_FALSE(bringPlace(ann, "site"));
  std::string folder = ann->root + "/site";
  // The cloud gets a branch the checkout has not seen, and the checkout fetches it.
  testing::git(dir.path() + "/repos/ann/site", {"branch", "dev"});
  gitSignsIn("token-ann");
  testing::git(folder, {"fetch", "-q", "torvane"});
  EXPECT_TRUE(onBranch(folder, "dev"));
  EXPECT_EQ(gitHead(folder), "dev");
  // Checked through the upstream because a local branch of the right name could also exist without
  // following torvane/dev.
  EXPECT_EQ(testing::git(folder, {"rev-parse", "--abbrev-ref", "dev@{upstream}"}), "torvane/dev");
  EXPECT_TRUE(onBranch(folder, "dev")) << "already there";
  EXPECT_FALSE(onBranch(folder, "nowhere"));
}

// A repository without an id gets one made for it, and asking again gives the same. keyFolder then
// writes the real id into the repository, and the lookup from id to folder must move with it: the
// old id finds "", the new one the folder.
TEST(KeyFolder, AFolderKeepsItsMadeIdUntilItGetsARealOne) {
  testing::TempDir d;
  testing::git(d.path(), {"init", "-q"});
  std::string made = localID(d.path());
  EXPECT_EQ(localID(d.path()), made);
  EXPECT_EQ(localAt(made), d.path());
  keyFolder(d.path(), "1a2b3c4d-0000-4000-8000-000000000001");
  EXPECT_EQ(gitID(d.path()), "1a2b3c4d-0000-4000-8000-000000000001");
  EXPECT_EQ(localAt(made), "") << "the made id is forgotten";
  EXPECT_EQ(localID(d.path()), "1a2b3c4d-0000-4000-8000-000000000001");
  EXPECT_EQ(localAt("1a2b3c4d-0000-4000-8000-000000000001"), d.path());
}

TEST(SetRemote, AddsThenReplaces) {
  testing::TempDir d;
  testing::git(d.path(), {"init", "-q"});
  EXPECT_TRUE(setRemote(d.path(), "torvane", "http://a.example/x.git"));
  EXPECT_EQ(gitConf(d.path(), "remote \"torvane\"", "url"), "http://a.example/x.git");
  // A second call under the same name must succeed and change the address, although git's own
  // "remote add" refuses a name that is taken.
  EXPECT_TRUE(setRemote(d.path(), "torvane", "http://b.example/x.git"));
  EXPECT_EQ(gitConf(d.path(), "remote \"torvane\"", "url"), "http://b.example/x.git");
}

}  // namespace
}  // namespace torvane
