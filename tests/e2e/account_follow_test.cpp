// The account folder kept in line by `torvane window` beside a cloud `torvane`, with real git: at the page's
// sign-in the owner's places are cloned and a folder dropped into the account folder becomes a place through the
// account's keeper. Killed with SIGKILL in the middle of a clone, an adoption or an upload's push, the machine
// server leaves sound repositories and no half-made folder, and the next start finishes the work.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/machine_window.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "support/files.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

// Runs a cloud and a machine server together and can stop the latter at a named step. The order
// matters: choose the step with pauseAt, start the window, sign in, wait with pausedAt, then kill
// it and go on with startUnpaused. The repositories on both sides are compared afterwards.
class FollowWindow : public testing::MachineWindow {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because home and the port written into the git settings
    // come from it.
    MachineWindow::SetUp();
    account = home + "/Torvane/ann";
    // git on the machine signs in to the service and commits as the user.
    testing::spit(home + "/.gitconfig", "[http \"" + service() + "/\"]\n\textraHeader = Authorization: token-ann\n" +
                                            "[user]\n\tname = Ann\n\temail = ann@mail.example.org\n");
  }
  std::string service() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A failed ASSERT returns from this helper alone; the test is marked as failed but its next
  // lines still run.
  void signInAsThePage() { ASSERT_EQ(asThePage("GET", "/.me").status, 200); }
  // The step travels in the environment of the window process, so setting it has no effect on one
  // already running.
  void pauseAt(const std::string& step) { extraWindowEnv["TORVANE_TEST_PAUSE"] = step; }
  void startUnpaused() {
    // The setting outlives a kill, so without this the next window would stop at the same step
    // again.
    extraWindowEnv.erase("TORVANE_TEST_PAUSE");
    startWindow();
    signInAsThePage();
  }
  // Waits until the machine server stopped at the step.
  bool pausedAt(const std::string& step) {
    return testing::eventually([&] { return windowLog().find("test pause: " + step + " at ") != std::string::npos; },
                               std::chrono::seconds(30));
  }
  std::string cloudDir(const std::string& name) { return dir.path() + "/repos/ann/" + name; }
  // Tests rely on this being empty while the folder has no such remote.
  std::string remoteOf(const std::string& folder) { return gitConf(folder, "remote \"torvane\"", "url"); }
  bool sound(const std::string& folder) { return gitAt(folder, {"fsck", "--no-progress"}).second; }
  // The checkout's head is the cloud's main.
  bool onCloud(const std::string& folder, const std::string& name) {
    auto local = gitAt(folder, {"rev-parse", "HEAD"});
    auto cloud = gitAt(cloudDir(name), {"rev-parse", "--verify", "-q", "refs/heads/main"});
    // Both commands must have succeeded, or two failures with the same output would pass for equal
    // heads. A cloud repository without a main branch therefore counts as not yet uploaded.
    return local.second && cloud.second && local.first == cloud.first;
  }
  // A clone in progress sits in the account folder under a ".clone-" name, next to the finished
  // ones.
  std::vector<std::string> clonesLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(account))
      if (e.path().filename().string().rfind(".clone-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  std::string account;
};

TEST_F(FollowWindow, TheOwnersPlacesAreClonedAndADroppedFolderBecomesAPlace) {
  startWindow();
  signInAsThePage();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(account + "/site/a.md"); }, std::chrono::seconds(30)))
      << windowLog();
  EXPECT_EQ(gitID(account + "/site"), siteID);
  EXPECT_EQ(remoteOf(account + "/site"), service() + "/ann/site.git");

  testing::spit(account + "/Mon Dossier/x.md", "x\n");
  std::string made = account + "/Mon-Dossier";
  // Waits for equal heads rather than for the folder, since the folder takes its new name, with a
  // hyphen for the space, before its commits reach the cloud.
  ASSERT_TRUE(testing::eventually([&] { return onCloud(made, "Mon-Dossier"); }, std::chrono::seconds(40)))
      << windowLog();
  EXPECT_FALSE(fs::exists(account + "/Mon Dossier"));
  EXPECT_EQ(remoteOf(made), service() + "/ann/Mon-Dossier.git");
  EXPECT_EQ(gitID(cloudDir("Mon-Dossier")), gitID(made));
  // Reads the file out of the cloud's own commit, which proves that the content arrived and not
  // just the place.
  EXPECT_TRUE(gitAt(cloudDir("Mon-Dossier"), {"cat-file", "-e", "HEAD:x.md"}).second);
}

TEST_F(FollowWindow, TheCloudsRenamesAndDeletionsReachTheFolderOnlyWhileTheCloudAnswers) {
  std::string space = "/" + keyOf("ann") + "/@ann/";
  ASSERT_EQ(testing::fetch(port, "PUT", space + "other/", "Authorization: token-ann\r\n",
                           "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f")
                .status,
            204);
  startWindow();
  signInAsThePage();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(account + "/site/a.md") && fs::exists(account + "/other"); },
                                  std::chrono::seconds(30)))
      << windowLog();
  stopWindow();

  // Both changes are made while the window is stopped, so it has to discover them at a later start
  // and cannot have seen them happen.
  ASSERT_EQ(testing::fetch(port, "MOVE", space + "site", "Authorization: token-ann\r\n", "renamed").status, 204);
  ASSERT_EQ(testing::fetch(port, "DELETE", space + "other", "Cookie: zull=token-ann\r\nTyped: other\r\n").status, 204);
  // With the cloud away nothing moves.
  int cloudPort = port;
  program->kill();
  program.reset();
  startWindow();
  EXPECT_EQ(asThePage("GET", "/.me").status, 404) << "the page signs in all the same";
  // Nothing is supposed to happen, so there is no event to wait for; the pause gives a mistaken
  // move or deletion time to show.
  usleep(1500000);
  EXPECT_TRUE(fs::exists(account + "/site/a.md"));
  EXPECT_TRUE(fs::exists(account + "/other"));
  stopWindow();

  // The cloud must come back on its old port, because the address in the clones' remotes contains
  // it.
  start(cloudPort);
  startUnpaused();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(account + "/renamed/a.md"); }, std::chrono::seconds(30)))
      << windowLog();
  EXPECT_FALSE(fs::exists(account + "/site"));
  EXPECT_EQ(remoteOf(account + "/renamed"), service() + "/ann/renamed.git");
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(account + "/other"); }, std::chrono::seconds(10)));
  // A place deleted in the cloud goes to the desktop trash instead of being erased. The .git
  // folder goes with it, so its history can be brought back, and the info file is what a file
  // manager needs to restore it.
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/files/other/.git"));
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/info/other.trashinfo"));
}

TEST_F(FollowWindow, KilledInTheMiddleOfACloneLeavesNoHalfFolderAndTheNextStartClones) {
  pauseAt("clone");
  startWindow();
  signInAsThePage();
  ASSERT_TRUE(pausedAt("clone")) << windowLog();
  // The final name appears once the clone is complete, so a kill at this point can leave a
  // temporary folder but no half-filled site.
  EXPECT_FALSE(clonesLeft().empty()) << "stopped with the clone in its temporary folder";
  killWindow();
  EXPECT_FALSE(fs::exists(account + "/site"));

  startUnpaused();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(account + "/site/a.md"); }, std::chrono::seconds(30)))
      << windowLog();
  EXPECT_TRUE(sound(account + "/site"));
  EXPECT_EQ(gitID(account + "/site"), siteID);
  // Clearing up the leftover may finish after the new clone has appeared, so it gets a wait of its
  // own.
  EXPECT_TRUE(testing::eventually([&] { return clonesLeft().empty(); }, std::chrono::seconds(10)));
}

TEST_F(FollowWindow, KilledInTheMiddleOfAnAdoptionFinishesItOnTheNextStart) {
  testing::spit(account + "/Mon Dossier/x.md", "x\n");
  std::string made = account + "/Mon-Dossier";
  pauseAt("adopt");
  startWindow();
  signInAsThePage();
  ASSERT_TRUE(pausedAt("adopt")) << windowLog();
  killWindow();
  // The cloud has the place, the folder has its id but no remote yet.
  EXPECT_TRUE(fs::exists(cloudDir("Mon-Dossier")));
  // This is the state the next start has to resume from: the place and the id exist, and the
  // remote is still to be set.
  EXPECT_EQ(remoteOf(made), "");
  EXPECT_TRUE(sound(made));

  startUnpaused();
  ASSERT_TRUE(testing::eventually([&] { return onCloud(made, "Mon-Dossier"); }, std::chrono::seconds(40)))
      << windowLog();
  EXPECT_EQ(remoteOf(made), service() + "/ann/Mon-Dossier.git");
  // Equal ids show that the folder was joined to the place already made in the cloud.
  EXPECT_EQ(gitID(cloudDir("Mon-Dossier")), gitID(made));
  EXPECT_TRUE(sound(made));
  EXPECT_TRUE(sound(cloudDir("Mon-Dossier")));
}

TEST_F(FollowWindow, KilledBeforeAnUploadsPushFinishesItOnTheNextStart) {
  // A single loose file becomes a place too, named without its ending and holding the file.
  testing::spit(account + "/notes.txt", "n\n");
  std::string made = account + "/notes";
  pauseAt("push");
  startWindow();
  signInAsThePage();
  ASSERT_TRUE(pausedAt("push")) << windowLog();
  killWindow();
  EXPECT_EQ(remoteOf(made), service() + "/ann/notes.git") << "stopped with the remote set and nothing pushed";
  // The remote is set although the cloud has no main yet, so a set remote cannot be taken as a
  // sign that the upload is done.
  EXPECT_FALSE(gitAt(cloudDir("notes"), {"rev-parse", "--verify", "-q", "refs/heads/main"}).second);

  startUnpaused();
  ASSERT_TRUE(testing::eventually([&] { return onCloud(made, "notes"); }, std::chrono::seconds(40))) << windowLog();
  EXPECT_TRUE(gitAt(cloudDir("notes"), {"cat-file", "-e", "HEAD:notes.txt"}).second);
  EXPECT_TRUE(sound(made));
  EXPECT_TRUE(sound(cloudDir("notes")));
}

}  // namespace
}  // namespace torvane
