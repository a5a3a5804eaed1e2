/*
 * Reads a place as it was at a git ref and checks that nothing can be written there. The fixture
 * makes a repository with two commits, the first holding only a.md and the second adding a folder
 * and a link, and at() opens a store on either. Expected ids and heads come from git itself.
 */
#include "places/ref_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "places/git_runner.h"
#include "places/repos.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::missing;

class RefStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() + "/place";
    git({"init", "-q", "-b", "main", folder});
    std::ofstream(folder + "/a.md") << "first\n";
    commit("one");
    // Taken before the second commit, while HEAD still names the first.
    first = git({"-C", folder, "rev-parse", "HEAD"});
    std::ofstream(folder + "/a.md") << "second version\n";
    fs::create_directories(folder + "/dir");
    std::ofstream(folder + "/dir/b.txt") << "b";
    fs::create_symlink("a.md", folder + "/l");
    commit("two");
  }
  std::string git(const std::vector<std::string>& args) {
    auto out = gitOut(args);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    std::string s = out.ok() ? *out : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void commit(const std::string& message) {
    git({"-C", folder, "add", "-A"});
    git({"-C", folder, "-c", "user.name=t", "-c", "user.email=t@t.io", "commit", "-qm", message});
  }
  RefStore at(const std::string& ref) { return RefStore(DiskStore(folder, "id", ""), ref); }
  testing::TempDir dir;
  std::string folder, first;
};

TEST_F(RefStoreTest, ReadsAFileAsItWasAtACommit) {
  EXPECT_EQ(at(first).read("a.md").value_or("?"), "first\n");
  EXPECT_EQ(at("main").read("a.md").value_or("?"), "second version\n");
  EXPECT_TRUE(missing(at(first).read("dir/b.txt")));
  EXPECT_TRUE(at("main").isFile("dir"));  // git shows a folder too
  EXPECT_TRUE(missing(at("nothing-such").read("a.md")));
  // A ref that looks like an option must reach git as a name; it is then simply not found, and no
  // file is written.
  EXPECT_TRUE(missing(at("--output=/tmp/x").read("a.md")));
}

TEST_F(RefStoreTest, ListsTheTreeInGitsOrder) {
  auto old = at(first).list("");
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].name, "a.md");
  auto rows = at("main").list("");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  const Row &a = (*rows)[0], &d = (*rows)[1], &l = (*rows)[2];
  EXPECT_EQ(a.name, "a.md");
  EXPECT_FALSE(a.dir);
  // "second version" is 14 bytes and its newline makes 15.
  EXPECT_EQ(a.size, 15);
  EXPECT_EQ(a.id.size(), 16u);
  // A file's id is the first 16 digits of its blob hash, so equal content has the same id at every
  // commit.
  EXPECT_EQ(a.id, git({"-C", folder, "rev-parse", "main:a.md"}).substr(0, 16));
  EXPECT_EQ(d.name, "dir");
  EXPECT_TRUE(d.dir);
  EXPECT_EQ(d.size, 0);
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(l.name, "l");
  EXPECT_FALSE(l.dir);
  // git stores a link's target as the content of its blob, so the target is known without a
  // checkout.
  EXPECT_EQ(l.link, "a.md");
  auto sub = at("main").list("dir");
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "b.txt");
  EXPECT_TRUE(missing(at("nothing-such").list("")));
  EXPECT_TRUE(missing(at("main").list("missing")));
}

TEST_F(RefStoreTest, WritesAreRefusedAndNothingChanges) {
  RefStore s = at(first);
  std::string head = git({"-C", folder, "rev-parse", "HEAD"});
  StringBody body("x");
  // Each write gives the same answer as a path that does not exist, even for a.md, which can be
  // read here.
  for (Err err :
       {s.put("a.md", body), s.remove("a.md"), s.mkdir("new"), s.move("a.md", "b.md"), s.makePlace("p", "")}) {
    ASSERT_TRUE(err.has_value());
    ASSERT_TRUE(err->refusal().has_value());
    EXPECT_EQ(err->refusal()->code, 404);
    EXPECT_EQ(err->refusal()->words, "no such path");
  }
  EXPECT_TRUE(missing(s.open("a.md")));
  EXPECT_FALSE(s.room().limited);
  EXPECT_EQ(git({"-C", folder, "rev-parse", "HEAD"}), head);
  EXPECT_EQ(git({"-C", folder, "status", "--porcelain"}), "");
  EXPECT_EQ(toWire(selfJSON(s.self())), "{}");
  Inner in = s.inner("dir/x");
  // The path comes back whole: no place is looked for inside a ref.
  EXPECT_TRUE(in.ok);
  EXPECT_EQ(in.rest, "dir/x");
}

}  // namespace
}  // namespace torvane
