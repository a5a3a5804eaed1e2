/*
 * Runs places through their life on real git repositories under a temporary root: starting,
 * mending after a kill, branching, renaming, deleting and repairing. Most tests call startPlace,
 * push a commit through a clone where one is needed, change refs or names, and then compare the
 * folder, git's config, the id index and the event stream. A push or update-ref changes refs, and
 * the tests call syncBranches after it before they look at working trees. Joined streams have to
 * be opened before the change whose event they await.
 */
#include "places/place_repos.h"
#include "cloud/tables.h"
#include "places/indexes.h"
#include "support/events.h"
#include "support/files.h"
#include "support/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "accounts/people.h"
#include "live/events.h"
#include "places/git_runner.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/roles.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::drain;

using testing::git;

using testing::slurp;

bool exists(const std::string& p) {
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
  // gone.
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// A root in a temporary folder; git runs only inside it.
class PlaceRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before initPaths, so that the paths worked out there lie under the temporary folder.
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    fs::create_directories(dir.path() + "/repos/ann");
  }
  void TearDown() override { unsetenv("TORVANE_REPOS_DIR"); }
  // A clone beside the root with one commit pushed, so the place has a head branch.
  std::string seeded(const std::string& name) {
    std::string clone = dir.path() + "/clone-" + name;
    git("", {"clone", "-q", placeDir("ann", name), clone});
    // The name and e-mail go into the clone's own config, so the commit does not depend on the
    // settings of the machine's user.
    git(clone, {"config", "user.email", "t@t.io"});
    git(clone, {"config", "user.name", "t"});
    std::ofstream(clone + "/a.md") << "hello\n";
    git(clone, {"add", "a.md"});
    git(clone, {"commit", "-q", "-m", "first"});
    // The target branch is named outright, so the commit lands on main whatever the clone calls
    // its own branch.
    git(clone, {"push", "-q", "origin", "HEAD:main"});
    return clone;
  }
  testing::TempDir dir;
};

TEST_F(PlaceRepos, StartPlaceConfiguresIndexesAndListsTheOwner) {
  auto id = startPlace("ann", "notes");
  ASSERT_TRUE(id.ok()) << id.error().text();
  std::string folder = placeDir("ann", "notes");
  EXPECT_EQ(git(folder, {"config", "--get", "http.receivepack"}), "true");
  EXPECT_EQ(git(folder, {"config", "--get", "http.uploadpack"}), "true");
  // updateInstead lets git accept a push to the branch checked out in the place and bring its
  // files along; "ignore" on the next key lets a push delete that branch.
  EXPECT_EQ(git(folder, {"config", "--get", "receive.denyCurrentBranch"}), "updateInstead");
  EXPECT_EQ(git(folder, {"config", "--get", "receive.denyDeleteCurrent"}), "ignore");
  EXPECT_EQ(git(folder, {"config", "--get", "torvane.id"}), *id);
  auto loc = locByID(*id);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->name, "notes");
  EXPECT_EQ(role(PlaceLoc{"ann", "notes"}, "ann"), "own");
  // Files matching the pattern are hidden from git's status and add, so an unfinished put is not
  // committed.
  EXPECT_NE(slurp(folder + "/.git/info/exclude").find(".zull-put-*"), std::string::npos);
  // No commit exists yet: the answer comes from a HEAD that names a branch still to be born.
  EXPECT_EQ(headBranch("ann", "notes"), "main");
  // A place inside another work tree gets a repository of its own.
  git("", {"init", "-q", dir.path() + "/repos/bob"});
  auto inner = startPlace("bob", "site");
  ASSERT_TRUE(inner.ok()) << inner.error().text();
  // git searches the parent folders for a repository, so without this .git the site's commands
  // would act on bob's.
  EXPECT_TRUE(exists(dir.path() + "/repos/bob/site/.git"));
}

TEST_F(PlaceRepos, AFailedStartLeavesNothingBehind) {
  // A git stand-in that refuses "config" makes the start fail after the folder was made.
  std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  std::string real = gitFound();
  // In a call of the form "git -C folder config ..." the third argument is the command. Such calls
  // exit with 1 and the others go through, so init succeeds and the folder exists by the time the
  // start fails.
  std::ofstream(bin + "/git") << "#!/bin/sh\n[ \"$3\" = config ] && exit 1\nexec " << real << " \"$@\"\n";
  fs::permissions(bin + "/git", fs::perms::owner_all);
  std::string path = getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  forgetGit();
  auto id = startPlace("ann", "broken");
  setenv("PATH", path.c_str(), 1);
  forgetGit();
  EXPECT_FALSE(id.ok());
  EXPECT_FALSE(exists(placeDir("ann", "broken")));
}

TEST_F(PlaceRepos, StartMendsWhatAKilledMakingLeft) {
  std::string space = dir.path() + "/repos/ann";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  // Each state a kill between the steps of a making can leave, and two a kill inside git can.
  fs::create_directories(space + "/empty");
  // Files with no repository around them: mending has to make a place here and leave the words
  // untouched, in the subfolder too.
  testing::spit(space + "/files/a.md", "a person's words\n");
  testing::spit(space + "/files/sub/b.md", "more\n");
  // A repository that was initialised but got no torvane.id.
  git("", {"init", "-q", "-b", "main", space + "/noid"});
  git("", {"init", "-q", "-b", "main", space + "/locked"});
  // While config.lock exists git refuses to write the config, so mending has to clear it before it
  // can set the id.
  testing::spit(space + "/locked/.git/config.lock", "");
  testing::spit(space + "/locked/.git/HEAD.lock", "");
  // Without a HEAD file git does not recognise this as a repository, though the .git folder
  // exists; a check for the folder alone would take it as finished.
  fs::create_directories(space + "/cut/.git/objects");  // git init killed early
  testing::spit(space + "/cut/c.md", "kept\n");
  git("", {"init", "-q", "-b", "main", space + "/noexclude"});
  // The id is already written here, and only the later steps are left to do.
  git(space + "/noexclude", {"config", "torvane.id", "5a0c3e1f-2b4d-4e6f-8a1c-3e5f7a9b1d2f"});
  auto whole = startPlace("ann", "whole");
  ASSERT_TRUE(whole.ok());
  // Not places: left as they are.
  fs::create_directories(dir.path() + "/elsewhere");
  // Following the link would create a repository outside the root.
  fs::create_directory_symlink(dir.path() + "/elsewhere", space + "/link");
  fs::create_directories(space + "/.hidden");
  fs::create_directories(space + "/has space");
  // An account's empty space, one level above places: it stays, while an empty folder inside a
  // space is removed.
  fs::create_directories(dir.path() + "/repos/bob");

  mendHalfMade();

  EXPECT_FALSE(exists(space + "/empty"));
  for (std::string name : {"files", "noid", "locked", "cut", "noexclude", "whole"}) {
    std::string folder = placeDir("ann", name);
    std::string id = git(folder, {"config", "--get", "torvane.id"});
    // 36 characters is the length of a written-out UUID, like the one given to "noexclude".
    EXPECT_EQ(id.size(), 36u) << name;
    EXPECT_EQ(idByLoc("ann", name).value_or(""), id) << name;
    EXPECT_EQ(git(folder, {"config", "--get", "receive.denyCurrentBranch"}), "updateInstead") << name;
    // Shows that the folder is the top of its own repository and not part of an outer one. git
    // prints the resolved path, hence canonical on the other side.
    EXPECT_EQ(git(folder, {"rev-parse", "--show-toplevel"}), fs::canonical(folder).string()) << name;
    // Exactly one such line: mending "whole", which already had it, must not append another.
    EXPECT_EQ(count(slurp(folder + "/.git/info/exclude"), ".zull-put-*\n"), 1u) << name;
    EXPECT_EQ(role(PlaceLoc{"ann", name}, "ann"), "own") << name;
    idDel(id);
  }
  // An id that was there is kept, since it is what the index finds the place by.
  EXPECT_EQ(git(placeDir("ann", "noexclude"), {"config", "--get", "torvane.id"}),
            "5a0c3e1f-2b4d-4e6f-8a1c-3e5f7a9b1d2f");
  EXPECT_EQ(git(placeDir("ann", "whole"), {"config", "--get", "torvane.id"}), *whole);
  EXPECT_EQ(slurp(space + "/files/a.md"), "a person's words\n");
  EXPECT_EQ(slurp(space + "/files/sub/b.md"), "more\n");
  EXPECT_EQ(slurp(space + "/cut/c.md"), "kept\n");
  EXPECT_FALSE(exists(space + "/locked/.git/config.lock"));
  EXPECT_FALSE(exists(dir.path() + "/elsewhere/.git"));
  EXPECT_TRUE(exists(space + "/.hidden"));
  EXPECT_FALSE(exists(space + "/.hidden/.git"));
  EXPECT_TRUE(exists(space + "/has space"));
  EXPECT_TRUE(exists(dir.path() + "/repos/bob"));
  EXPECT_FALSE(exists(dir.path() + "/repos/bob/.git"));
}

TEST_F(PlaceRepos, BranchesComeAndGoWithPushes) {
  auto id = startPlace("ann", "notes");
  ASSERT_TRUE(id.ok());
  std::string clone = seeded("notes");
  // Joined before the push, so that the event of the new branch is waiting in the channel
  // afterwards.
  Joined account = join("@ann", "ann", "");
  git(clone, {"push", "-q", "origin", "HEAD:refs/heads/spare"});
  syncBranches("ann", "notes");
  EXPECT_TRUE(exists(placeDir("ann", "notes@spare") + "/a.md"));
  // Branch working trees live inside the place's .git folder, apart from the files of the head
  // branch.
  EXPECT_EQ(placeDir("ann", "notes@spare"), dir.path() + "/repos/ann/notes/.git/trees/spare");
  auto events = drain(account.ch);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("notes@spare"), std::string::npos);
  std::vector<std::string> branches;
  eachBranch("ann", "notes", [&](const std::string& b) { branches.push_back(b); });
  // The head branch is not among them: main is served by the place's own folder.
  EXPECT_EQ(branches, std::vector<std::string>{"notes@spare"});
  EXPECT_TRUE(locByID(*id + "@spare").has_value());

  // git will not take the push of a deletion of a branch checked out in a working
  // tree; the ref goes as a push that deletes it would leave it.
  git(placeDir("ann", "notes"), {"update-ref", "-d", "refs/heads/spare"});
  syncBranches("ann", "notes");
  EXPECT_FALSE(exists(placeDir("ann", "notes@spare")));
  EXPECT_FALSE(locByID(*id + "@spare").has_value());
  // The earlier drain emptied the channel, so an event found now comes from the removal.
  EXPECT_FALSE(drain(account.ch).empty());
  account.leave();
}

TEST_F(PlaceRepos, APlaceGoneFromItsNameIsToldWithThePeopleItHad) {
  ASSERT_TRUE(startPlace("ann", "plans").ok());
  ASSERT_TRUE(startPlace("ann", "board").ok());
  // The two lists differ on purpose: "plans" names bob alone, while the "*" line of "board" covers
  // everyone, the nameless visitor included. Both must be written before the rename and the
  // deletion that take the names away.
  ASSERT_FALSE(relines(PlaceLoc{"ann", "plans"}, ".people", {{"bob", "bob see"}}));
  ASSERT_FALSE(relines(PlaceLoc{"ann", "board"}, ".people", {{"*", "* view"}}));
  ASSERT_FALSE(renamePlace("ann", "plans", "later"));
  ASSERT_FALSE(deletePlace("ann", "board"));
  struct Case {
    std::string name, who, role;
  };
  // After the rename "plans" and "later" both answer with bob's "see". The "view" line of "board"
  // reads as the role "see", for the empty name as well. A name that never held a place gives a
  // list in which nobody has a role.
  const std::vector<Case> cases = {
      {"plans", "bob", "see"}, {"later", "bob", "see"}, {"plans", "carl", ""}, {"plans", "ann", "own"},
      {"board", "", "see"},    {"board", "bob", "see"}, {"never", "bob", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roleAmong(*peopleAsTold("ann", c.name), c.who), c.role) << c.name << " " << c.who;
  }
  // For every other question the old names hold no place.
  EXPECT_EQ(roleAt("ann", "plans", "bob"), "");
  EXPECT_EQ(roleAt("ann", "board", ""), "");
  // A new place under a gone name is told as itself.
  ASSERT_TRUE(startPlace("ann", "board").ok());
  // The list remembered for the deleted "board" opened it to everyone; the new place starts with
  // its owner alone, so the nameless visitor gets nothing.
  EXPECT_EQ(roleAmong(*peopleAsTold("ann", "board"), ""), "");
  EXPECT_EQ(roleAmong(*peopleAsTold("ann", "board"), "ann"), "own");
}

TEST_F(PlaceRepos, DeletingTheHeadBranchMakesTheNextOneHead) {
  ASSERT_TRUE(startPlace("ann", "notes").ok());
  std::string clone = seeded("notes");
  git(clone, {"checkout", "-q", "-b", "work"});
  std::ofstream(clone + "/b.md") << "work\n";
  git(clone, {"add", "b.md"});
  git(clone, {"commit", "-q", "-m", "work"});
  git(clone, {"push", "-q", "origin", "work"});
  syncBranches("ann", "notes");
  ASSERT_TRUE(exists(placeDir("ann", "notes@work")));
  // Leaves HEAD naming a branch that no longer exists, with "work" as the one branch to take its
  // place.
  git(placeDir("ann", "notes"), {"update-ref", "-d", "refs/heads/main"});
  syncBranches("ann", "notes");
  EXPECT_EQ(headBranch("ann", "notes"), "work");
  EXPECT_TRUE(exists(placeDir("ann", "notes") + "/b.md"));  // checked out in the place's folder
  // The head branch is checked out in the place's folder, so its separate working tree has to go:
  // git keeps a branch in one working tree at a time.
  EXPECT_FALSE(exists(placeDir("ann", "notes@work")));
}

TEST_F(PlaceRepos, AddBranchFromTheHead) {
  ASSERT_TRUE(startPlace("ann", "notes").ok());
  // A branch needs a commit to start from, and a fresh place has none.
  seeded("notes");
  ASSERT_FALSE(addBranch("ann", "notes@draft"));
  EXPECT_TRUE(exists(placeDir("ann", "notes@draft") + "/a.md"));
  // A branch name that starts with a dash is refused, as git would read it as an option; the next
  // line asks for a branch of a place that does not exist.
  EXPECT_TRUE(addBranch("ann", "notes@-x").has_value());
  EXPECT_TRUE(addBranch("ann", "nothing@draft").has_value());
}

TEST_F(PlaceRepos, RenameKeepsTheIdAndTellsTheStream) {
  auto id = startPlace("ann", "notes");
  ASSERT_TRUE(id.ok());
  seeded("notes");
  ASSERT_FALSE(addBranch("ann", "notes@draft"));
  ASSERT_TRUE(startPlace("ann", "other").ok());
  // "@" parts a place's name from its branch, so a place's own name cannot hold one.
  Err bad = renamePlace("ann", "notes", "x@y");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->text(), "invalid name");
  Err taken = renamePlace("ann", "notes", "other");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->text(), "place already exists");
  EXPECT_EQ(taken->code(), ErrorCode::exists);

  // The stream is joined by id and not by name, so it still belongs to the place after the rename.
  Joined stream = join(*id, "ann", "");
  ASSERT_FALSE(renamePlace("ann", "notes", "diary"));
  auto got = drain(stream.ch);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].find("{\"name\":\"diary\",\"seq\":"), 0u);
  EXPECT_NE(got[0].find("\"type\":\"rename\""), std::string::npos);
  auto loc = locByID(*id);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->name, "diary");
  EXPECT_FALSE(idByLoc("ann", "notes").has_value());
  // The branch's working tree still works after the move.
  EXPECT_TRUE(gitAt(placeDir("ann", "diary@draft"), {"status", "--porcelain"}).second);
  stream.leave();
}

TEST_F(PlaceRepos, DeleteTakesBranchesFirst) {
  auto id = startPlace("ann", "notes");
  ASSERT_TRUE(id.ok());
  seeded("notes");
  ASSERT_FALSE(addBranch("ann", "notes@draft"));
  ASSERT_FALSE(deletePlace("ann", "notes@draft"));
  EXPECT_FALSE(exists(placeDir("ann", "notes@draft")));
  // Deleting a branch has to take its ref as well as its folder; otherwise the next syncBranches
  // would find the branch again.
  EXPECT_FALSE(gitAt(placeDir("ann", "notes"), {"rev-parse", "--verify", "--quiet", "refs/heads/draft"}).second);
  // This time a branch still exists when the place itself is deleted.
  ASSERT_FALSE(addBranch("ann", "notes@again"));
  ASSERT_FALSE(deletePlace("ann", "notes"));
  EXPECT_FALSE(exists(placeDir("ann", "notes")));
  EXPECT_FALSE(locByID(*id).has_value());
}

TEST_F(PlaceRepos, UnstickRepairsAHalfDoneReceive) {
  ASSERT_TRUE(startPlace("ann", "notes").ok());
  seeded("notes");
  std::string folder = placeDir("ann", "notes");
  git(folder, {"checkout", "-q", "-f", "main"});
  std::ofstream(folder + "/a.md") << "half written\n";
  std::ofstream(folder + "/stray.tmp") << "x";
  // The file at receiving(folder) marks a receive that began and did not end, which is what allows
  // the changes in the folder to be thrown away.
  std::ofstream(receiving(folder)) << "";
  std::ofstream(folder + "/.git/index.lock") << "";
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Dated an hour back, so that the lock cannot pass for one held by a git still at work.
  fs::last_write_time(folder + "/.git/index.lock", old);
  unstick("ann", "notes");
  // The tracked file returns to its committed content, and below, the stray file that git does not
  // know is removed.
  EXPECT_EQ(slurp(folder + "/a.md"), "hello\n");
  EXPECT_FALSE(exists(folder + "/stray.tmp"));
  EXPECT_FALSE(exists(receiving(folder)));
  EXPECT_FALSE(exists(folder + "/.git/index.lock"));
}

}  // namespace
}  // namespace torvane
