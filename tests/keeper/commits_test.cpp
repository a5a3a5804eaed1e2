/*
 * Drives commitFiles, commitSubject and push against real git repositories in temporary folders,
 * and judges them by what git reports afterwards: subjects, parents, authors, status and tree
 * listings. One fixture gives each test a repository with a single base commit. The other gives a
 * place's folder as the cloud side and two clones of it, where a push from b is the way to move
 * the cloud on before a pushes. The place is committed before it is cloned, so both clones start
 * from the same history.
 */
#include "keeper/commits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/task/task.h"
#include "keeper/keeper.h"
#include "keeper/local_places.h"
#include "places/git_runner.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/git.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::slurp;
using testing::spit;

using testing::git;

// The identity is written to the repository's own config, so commits do not depend on the
// machine's global git settings. Commits made without a writer are expected to carry exactly this
// name and address.
void identify(const std::string& folder) {
  git(folder, {"config", "user.email", "t@t.io"});
  git(folder, {"config", "user.name", "t"});
}

// A repository with a.md and b.md committed.
class Commits : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVANE_SERVICE_DOMAIN", "torvane.test", 1);
    folder = dir.path() + "/repo";
    git("", {"init", "-q", "-b", "main", folder});
    identify(folder);
    spit(folder + "/a.md", "alpha\n");
    spit(folder + "/b.md", "beta\n");
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "base"});
  }
  void TearDown() override { unsetenv("TORVANE_SERVICE_DOMAIN"); }
  std::string lastSubject() { return git(folder, {"log", "-1", "--format=%s"}); }
  int count() { return std::stoi(git(folder, {"rev-list", "--count", "HEAD"})); }

  testing::TempDir dir;
  std::string folder;
};

TEST_F(Commits, SubjectsSayWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* subject;
  };
  // The rename is expected to count as one file under its new name; told as a deletion and an
  // addition it would read "Edit 2 files". The accented name must arrive as its own bytes, though
  // git by default lists such names quoted, with octal escapes.
  std::vector<Case> cases = {
      {"one new file", [](auto& f) { spit(f + "/notes.md", "n\n"); }, "Add notes.md"},
      {"two new files",
       [](auto& f) {
         spit(f + "/x.md", "x\n");
         spit(f + "/y.md", "y\n");
       },
       "Add 2 files"},
      {"a new file in a folder, with a blank", [](auto& f) { spit(f + "/dir/x y.md", "x\n"); }, "Add dir/x y.md"},
      {"a name git quotes", [](auto& f) { spit(f + "/\xC3\xA9t\xC3\xA9.md", "x\n"); }, "Add \xC3\xA9t\xC3\xA9.md"},
      {"many new files",
       [](auto& f) {
         for (int i = 0; i < 30; i++) spit(f + "/many/" + std::to_string(i) + ".md", "m\n");
       },
       "Add 30 files"},
      {"one change", [](auto& f) { spit(f + "/a.md", "changed\n"); }, "Edit a.md"},
      {"an addition and a deletion",
       [](auto& f) {
         // The new text has to differ from a.md's: git pairs a removed and an added file of like
         // content as a rename, and the subject would then name one file instead of counting two.
         spit(f + "/new.md", "n\n");
         fs::remove(f + "/a.md");
       },
       "Edit 2 files"},
      {"a change and a deletion",
       [](auto& f) {
         spit(f + "/a.md", "changed\n");
         fs::remove(f + "/b.md");
       },
       "Edit 2 files"},
      {"one deletion", [](auto& f) { fs::remove(f + "/a.md"); }, "Remove a.md"},
      {"two deletions",
       [](auto& f) {
         fs::remove(f + "/a.md");
         fs::remove(f + "/b.md");
       },
       "Remove 2 files"},
      {"a rename", [](auto& f) { fs::rename(f + "/a.md", f + "/renamed.md"); }, "Edit renamed.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset restores tracked files and the clean removes untracked files and folders, so no
    // case sees what another left.
    git(folder, {"reset", "-q", "--hard", "HEAD"});
    git(folder, {"clean", "-fdq"});
    std::string before = git(folder, {"rev-parse", "HEAD"});
    c.change(folder);
    // With no writer, no subject and an empty list, everything changed is committed under the
    // automatic subject.
    EXPECT_TRUE(commitFiles(folder, "", "", {}));
    EXPECT_EQ(lastSubject(), c.subject);
    // The old head as direct parent shows that exactly one commit was made.
    EXPECT_EQ(git(folder, {"rev-parse", "HEAD~1"}), before);
    EXPECT_EQ(git(folder, {"status", "--porcelain"}), "");
    // Takes the case's commit away again. The reset at the top of the loop goes only to HEAD and
    // would keep it.
    git(folder, {"reset", "-q", "--hard", before});
  }
}

TEST_F(Commits, NothingStagedMakesNoCommit) {
  EXPECT_EQ(commitSubject(folder, {}), "");
  // Neither a writer nor a subject forces an empty commit; the count stays at the base commit.
  EXPECT_FALSE(commitFiles(folder, "ann", "a subject", {}));
  EXPECT_EQ(count(), 1);
}

TEST_F(Commits, AGivenSubjectIsItsFirstLineTrimmedAndCutAt72CodePoints) {
  std::string e = "\xC3\xA9";  // two bytes, one code point
  std::string hundred;
  // 100 letters are 200 bytes, and the expected 72 are 144. A cut at 72 bytes would leave only 36
  // letters.
  for (int i = 0; i < 100; i++) hundred += e;
  std::string seventyTwo;
  for (int i = 0; i < 72; i++) seventyTwo += e;
  struct Case {
    std::string given, want;
  };
  // An empty want is the automatic subject.
  std::vector<Case> cases = {
      {hundred, seventyTwo},
      {"  " + std::string(80, 'x') + "  ", std::string(72, 'x')},
      {"first line\nsecond line", "first line"},
      {"   \nthe rest", ""},
      {"", ""},
      {"  short  ", "short"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Each case adds a file of its own, so there is something to commit and the automatic subject
    // is known: the blank first line, fourth in the table, gives "Add n3.md".
    std::string name = "n" + std::to_string(i++) + ".md";
    spit(folder + "/" + name, "n\n");
    ASSERT_TRUE(commitFiles(folder, "", c.given, {}));
    EXPECT_EQ(lastSubject(), c.want.empty() ? "Add " + name : c.want);
  }
}

TEST_F(Commits, AWriterIsAuthorAndCommitterAtTheServiceDomain) {
  spit(folder + "/c.md", "c\n");
  ASSERT_TRUE(commitFiles(folder, "bob", "", {}));
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "bob <bob@torvane.test>|bob <bob@torvane.test>");
  spit(folder + "/d.md", "d\n");
  ASSERT_TRUE(commitFiles(folder, "", "", {}));
  EXPECT_EQ(git(folder, {"log", "-1", "--format=%an <%ae>"}), "t <t@t.io>");
}

TEST_F(Commits, GivenPathsAloneAreCommittedAndMissingOnesLeaveTheIndex) {
  spit(folder + "/x.md", "x\n");
  fs::remove(folder + "/b.md");
  spit(folder + "/a.md", "not listed\n");
  ASSERT_TRUE(commitFiles(folder, "", "", {"x.md", "b.md"}));
  EXPECT_EQ(lastSubject(), "Edit 2 files");
  EXPECT_EQ(git(folder, {"show", "--name-status", "--format=", "HEAD"}), "D\tb.md\nA\tx.md");
  // The file outside the list stays as it was, changed and unstaged.
  EXPECT_EQ(git(folder, {"status", "--porcelain"}), "M a.md");
  // A list of which nothing changed commits nothing.
  EXPECT_FALSE(commitFiles(folder, "", "", {"x.md"}));
}

TEST_F(Commits, TemporariesOfAtomicPutsAreNeverCommitted) {
  // This repository's exclude file knows nothing of them.
  spit(folder + "/.zull-put-0123abcd", "half\n");
  spit(folder + "/dir/.zull-put-89abcdef", "half\n");
  spit(folder + "/dir/real.md", "real\n");
  ASSERT_TRUE(commitFiles(folder, "", "", {}));
  // Had the temporaries been counted, the subject would be "Add 3 files".
  EXPECT_EQ(lastSubject(), "Add dir/real.md");
  EXPECT_EQ(git(folder, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.md\nb.md\ndir/real.md");
  // Named outright they are still left out.
  spit(folder + "/other.md", "o\n");
  ASSERT_TRUE(commitFiles(folder, "", "", {".zull-put-0123abcd", "other.md"}));
  EXPECT_EQ(git(folder, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.md\nb.md\ndir/real.md\nother.md");
  EXPECT_FALSE(commitFiles(folder, "", "", {"dir/.zull-put-89abcdef"}));
}

// A cloud place and two clones of it whose remote is "torvane", as the machine makes them.
class Pushes : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "notes");
    cloud = placeDir("ann", "notes");
    commit("ann", "notes");
    a = clone("a");
    b = clone("b");
  }
  std::string clone(const std::string& name) {
    std::string to = dir.path() + "/" + name;
    git("", {"clone", "-q", "-o", "torvane", cloud, to});
    identify(to);
    return to;
  }
  void change(const std::string& folder, const std::string& file, const std::string& text) {
    spit(folder + "/" + file, text);
    git(folder, {"add", "-A"});
    // The subject names the file and the clone, as in "change c.md in a", so a log shows whose
    // commits landed and in what order.
    git(folder, {"commit", "-q", "-m", "change " + file + " in " + fs::path(folder).filename().string()});
  }
  std::string head(const std::string& folder) { return git(folder, {"rev-parse", "HEAD"}); }

  std::string id, cloud, a, b;
};

TEST_F(Pushes, APushThatFitsGoesStraightIn) {
  change(a, "x.md", "x\n");
  EXPECT_TRUE(push(a));
  EXPECT_EQ(head(cloud), head(a));
  // The cloud has its files checked out, so a push must update them as well as the branch; equal
  // heads alone would not show that.
  EXPECT_EQ(slurp(cloud + "/x.md"), "x\n");
}

TEST_F(Pushes, WhenTheCloudMovedOnTheLocalCommitsAreReplayedOnItAndPushed) {
  change(b, "b.md", "from b\n");
  ASSERT_TRUE(push(b));
  std::string theirs = head(cloud);
  change(a, "c.md", "from a one\n");
  change(a, "d.md", "from a two\n");
  EXPECT_TRUE(push(a));
  EXPECT_EQ(head(cloud), head(a));
  // Two local commits stay two: their grandparent is b's commit.
  EXPECT_EQ(git(a, {"rev-parse", "HEAD~2"}), theirs);
  EXPECT_EQ(git(cloud, {"log", "--format=%s", "-3"}), "change d.md in a\nchange c.md in a\nchange b.md in b");
  // The cloud's worktree shows everything.
  EXPECT_EQ(slurp(cloud + "/b.md"), "from b\n");
  EXPECT_EQ(slurp(cloud + "/d.md"), "from a two\n");
}

TEST_F(Pushes, AConflictingReplayLeavesBothAsTheyWere) {
  change(b, "a.md", "b says\n");
  ASSERT_TRUE(push(b));
  std::string theirs = head(cloud);
  change(a, "a.md", "a says\n");
  std::string mine = head(a);
  EXPECT_FALSE(push(a));
  EXPECT_EQ(head(a), mine);
  EXPECT_EQ(head(cloud), theirs);
  EXPECT_EQ(slurp(a + "/a.md"), "a says\n");
  EXPECT_EQ(slurp(cloud + "/a.md"), "b says\n");
  EXPECT_EQ(git(a, {"status", "--porcelain"}), "");
  // Git keeps this file while a cherry-pick stopped by a conflict is still open, so its absence
  // shows that no replay was left half done.
  EXPECT_FALSE(fs::exists(a + "/.git/CHERRY_PICK_HEAD"));
}

TEST_F(Pushes, AMergeAmongTheLocalCommitsIsNeverReplayed) {
  change(b, "b.md", "from b\n");
  ASSERT_TRUE(push(b));
  std::string theirs = head(cloud);
  git(a, {"checkout", "-q", "-b", "side"});
  change(a, "s.md", "side\n");
  git(a, {"checkout", "-q", "main"});
  change(a, "m.md", "main\n");
  // Both branches have a commit of their own and touch different files, so nothing conflicts and
  // the refusal below comes from the merge itself.
  git(a, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  std::string mine = head(a);
  EXPECT_FALSE(push(a));
  EXPECT_EQ(head(a), mine);
  EXPECT_EQ(head(cloud), theirs);
}

TEST_F(Pushes, CatchingUpWaitsForTheFolderKeepersGitWork) {
  std::string localKey = localID(a);
  ASSERT_EQ(rootOf(localKey), a);
  // This tree kind does no git work, so the test alone decides when the keeper's git mutex is
  // held.
  struct Idle : TreeKind {
    bool commit(const std::string&, const std::string&) override { return true; }
    std::optional<Stamps> stamps() override { return Stamps{}; }
  };
  auto k = enlist(localKey, [](Keeper&) { return std::make_unique<Idle>(); });
  // Without b's push, a's commit would fit as it is and no replay would be needed.
  change(b, "b.md", "from b\n");
  ASSERT_TRUE(push(b));
  change(a, "c.md", "from a\n");

  // Taken before the thread starts, so the push cannot get ahead of the lock.
  std::unique_lock<std::mutex> held(k->git);
  Signal done;
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    pushed = push(a);
    done.close();
  });
  // While the keeper works in git, the replay does not start.
  EXPECT_FALSE(done.waitUntil(Clock::now() + std::chrono::milliseconds(500)));
  EXPECT_EQ(git(a, {"log", "-1", "--format=%s"}), "change c.md in a");
  held.unlock();
  // The long limit only bounds a hang; the wait ends as soon as the push returns.
  EXPECT_TRUE(done.waitUntil(Clock::now() + std::chrono::seconds(60)));
  t.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(head(cloud), head(a));
}

}  // namespace
}  // namespace torvane
