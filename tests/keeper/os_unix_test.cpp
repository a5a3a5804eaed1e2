/*
 * Checks which folders and files keptPaths gives for a git tree: the tree, its git folder, the
 * folders under refs and those leading to files. Results are compared as sets, so order is free,
 * and sizes are compared as well to catch repeats.
 */
#include "keeper/os_unix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "places/git_runner.h"
#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::spit;

class KeptPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", tree}).second); }
  // Reads the folders under refs from disk, since git decides which ones a new repository starts
  // with.
  std::set<std::string> refFolders() {
    std::set<std::string> out = {tree + "/.git/refs"};
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree + "/.git/refs"))
      if (e.is_directory()) out.insert(e.path().string());
    return out;
  }
  testing::TempDir dir;
  // Declared after dir, whose path it is built from; members are initialised in this order.
  std::string tree = dir.path() + "/tree";
};

TEST_F(KeptPathsTest, FilesAtTheTopGiveTheTreeGitAndRefsOnly) {
  spit(tree + "/a.md", "a\n");
  spit(tree + "/b.md", "b\n");
  auto kept = keptPaths(tree);
  std::set<std::string> want = refFolders();
  want.insert({tree, tree + "/.git"});
  EXPECT_EQ(std::set<std::string>(kept.folders.begin(), kept.folders.end()), want);
  // The set above hides repeats, so the length of the list itself is checked.
  EXPECT_EQ(kept.folders.size(), want.size()) << "each folder once";
  EXPECT_EQ(kept.folders.front(), tree);
  EXPECT_EQ(std::set<std::string>(kept.files.begin(), kept.files.end()),
            (std::set<std::string>{tree + "/a.md", tree + "/b.md"}));
}

TEST_F(KeptPathsTest, DeepFilesAddTheirFoldersOnce) {
  for (std::string f : {"x/y/z/1.md", "x/y/z/2.md", "x/y/3.md", "x/4.md", "other/5.md"}) spit(tree + "/" + f, "f\n");
  // Neither of these nested folders holds a file, so both must be absent from the result.
  std::filesystem::create_directories(tree + "/empty/kept-nothing");
  auto kept = keptPaths(tree);
  std::set<std::string> want = refFolders();
  want.insert({tree, tree + "/.git", tree + "/x", tree + "/x/y", tree + "/x/y/z", tree + "/other"});
  EXPECT_EQ(std::set<std::string>(kept.folders.begin(), kept.folders.end()), want);
  EXPECT_EQ(kept.folders.size(), want.size());
  EXPECT_EQ(kept.files.size(), 5u);
}

TEST_F(KeptPathsTest, ATreeGitCannotListGivesNothing) {
  std::string plain = dir.path() + "/plain";
  std::filesystem::create_directories(plain);
  auto kept = keptPaths(plain);
  // The folder exists, yet not even its own path is given when git can't list it.
  EXPECT_TRUE(kept.folders.empty());
  EXPECT_TRUE(kept.files.empty());
}

}  // namespace
}  // namespace torvane
