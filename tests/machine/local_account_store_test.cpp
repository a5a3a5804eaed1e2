// The store of an account folder read from its kept listing alone (the service is not asked): how the listing
// and the folders on disk mix, and what the folder's role lets through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "keeper/machine.h"
#include "machine/local_accounts.h"
#include "machine/local_place.h"
#include "places/git_files.h"
#include "support/files.h"
#include "support/git.h"
#include "support/process.h"
#include "support/tables.h"

namespace torvane {
namespace {

// Writes a listing to .zull/house.json in ann's account folder, registers the folder as a local
// account, and asks its store or its place about it. The listing holds a file, another account, a
// place of another owner, two places of ann's and a branch row; folder() adds git checkouts on
// disk to mix with them. A checkout is matched to a row by the id in its git config. The listing
// must be written before the account is added, which account() sees to, and the environment is set
// for the whole process until TearDown.
class KeptListing : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir.path().c_str(), 1);
    // Nothing answers here: a store that asked the service would find no rows.
    setenv("TORVANE_SERVICE_URL", "http://127.0.0.1:9", 1);
    ASSERT_TRUE(testing::startTables(dir.path() + "/repos"));
    std::filesystem::create_directories(torvaneDir() + "/ann/.zull");
  }
  void TearDown() override {
    // The variables are removed, not put back to their former values, so a later test in the same
    // process has to set its own HOME.
    unsetenv("HOME");
    unsetenv("TORVANE_SERVICE_URL");
  }
  std::shared_ptr<LocalAccount> account(const std::string& role) {
    // The role is pasted into the JSON as it is, so it must be a plain word without quotes or
    // backslashes.
    testing::spit(torvaneDir() + "/ann/.zull/house.json",
                  R"({"key":"ann","owner":"ann","account":true,"role":")" + role + R"(","rows":[
      {"name":"notes.txt","dir":false,"size":3},
      {"name":"bob","key":"bob","dir":true,"size":0},
      {"name":"shared","key":"carl/shared","owner":"carl","dir":true,"size":0},
      {"name":"site","key":"ann/site","owner":"ann","dir":true,"size":0,"id":"11111111-0000-4000-8000-000000000001","url":"/k/1"},
      {"name":"site@dev","owner":"ann","dir":true,"size":0},
      {"name":"book","owner":"ann","dir":true,"size":0,"id":"22222222-0000-4000-8000-000000000002"}]})");
    auto made = addLocalAccount("ann", "");
    // A fatal assertion cannot be used in a function that returns a value, so a failure is noted
    // here and the caller checks for null.
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }
  // A checkout in the account folder with a place id.
  std::string folder(const std::string& name, const std::string& id) {
    std::string at = torvaneDir() + "/ann/" + name;
    // The branch is named outright because git's default can be configured, and the tests rely on
    // "main". No commit is made, so the branch is known from HEAD alone.
    testing::git(dir.path(), {"init", "-q", "-b", "main", at});
    if (!id.empty()) testing::git(at, {"config", "torvane.id", id});
    return at;
  }
  testing::TempDir dir;
};

TEST_F(KeptListing, TheListingAndTheDiskMixInFourGroups) {
  auto ann = account("own");
  ASSERT_TRUE(ann);
  // "site" lies on disk under another name, known by its id; "loose" has no row at all.
  std::string renamed = folder("my-site", "11111111-0000-4000-8000-000000000001");
  std::string loose = folder("loose", "");
  testing::spit(torvaneDir() + "/ann/a-file", "x");
  LocalAccountStore store(ann->root, ann->id, ann);
  auto rows = store.list("");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  // The listing's order is kept and folders without a row follow: "site@dev" is left out,
  // "my-site" appears as "site" through its id, "a-file" is missing, and "loose" comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "bob", "shared", "site", "book", "loose"}))
      << "a branch row is never a place of its own, and files on disk are not listed";
  const Row& site = (*rows)[3];
  EXPECT_EQ(site.key, "ann/site");
  EXPECT_EQ(site.disk, std::filesystem::canonical(renamed).string());
  EXPECT_EQ(site.url, "") << "a place on disk opens from the disk";
  EXPECT_EQ(site.branch, "main");
  EXPECT_EQ((*rows)[4].disk, "") << "a place not brought yet";
  const Row& l = (*rows)[5];
  EXPECT_TRUE(l.dir);
  EXPECT_EQ(l.key, "ann/loose");
  EXPECT_EQ(l.disk, std::filesystem::canonical(loose).string());
  // The checkout was made without torvane.id, so the id must have been given to it along the way.
  EXPECT_FALSE(l.id.empty());
  EXPECT_FALSE(store.list("book").ok()) << "only the account root is listed";

  Self self = store.self();
  EXPECT_TRUE(self.account);
  EXPECT_EQ(self.key, "ann");
  EXPECT_EQ(self.disk, ann->root);
  EXPECT_EQ(self.role, "own");
}

TEST_F(KeptListing, WritingAPlaceEntryNeedsTheAccountsOwnEditRole) {
  for (const char* role : {"view", "edit"}) {
    SCOPED_TRACE(role);
    auto ann = account(role);
    ASSERT_TRUE(ann);
    // Uses up the account's once flag with an empty function. Whatever else would run under that
    // flag is now skipped and cannot replace the role set by hand below.
    std::call_once(ann->once, [] {});
    {
      // The role is shared state guarded by mu. The block ends the lock before the place is asked,
      // since a std::mutex must not be locked again by the thread that holds it.
      std::lock_guard lock(ann->mu);
      ann->accountSelf.role = role;
    }
    auto place = localPlaceAt(ann->root, ann->id);
    bool edits = std::string(role) == "edit";
    // For the entry "book" itself, 3 and 4 pass with the role edit and fail with view. Below the
    // entry the account's role no longer decides, so "book/a.md" passes under both.
    EXPECT_EQ(place->may("book", 3), edits);
    EXPECT_EQ(place->may("book", 4), edits);
    EXPECT_TRUE(place->may("book", 1)) << "every read passes";
    EXPECT_TRUE(place->may("book/a.md", 3)) << "inside a place is the place's own to judge";
    // The next turn registers the same folder with another role and must not meet this account
    // again.
    dropLocalAccount(ann->root);
  }
}

TEST_F(KeptListing, ALooseFolderMovesOnDiskAndTheCheckedOutBranchStays) {
  auto ann = account("own");
  ASSERT_TRUE(ann);
  std::string loose = folder("loose", "");
  LocalAccountStore store(ann->root, ann->id, ann);
  EXPECT_FALSE(store.addressed("loose"));
  EXPECT_TRUE(store.addressed("book")) << "the listing has it";
  // move() and remove() return something that is true on failure, so EXPECT_FALSE means the call
  // worked and EXPECT_TRUE that it was refused.
  EXPECT_FALSE(store.move("loose", "kept"));
  EXPECT_TRUE(std::filesystem::exists(torvaneDir() + "/ann/kept/.git"));
  EXPECT_FALSE(std::filesystem::exists(loose));
  // The name "book2/.." would lead back to the account folder itself, so a target with a slash
  // must be refused before anything moves.
  EXPECT_TRUE(store.move("kept", "book2/..")) << "a new name must be a place name";

  std::string site = folder("site", "11111111-0000-4000-8000-000000000001");
  // folder() left the checkout on main, so this names the branch in use. The refusal must leave
  // the whole checkout in place, as checked below.
  EXPECT_TRUE(store.remove("site@main")) << "the checked-out branch is not deleted";
  EXPECT_TRUE(store.remove("")) << "nothing named";
  EXPECT_TRUE(store.remove("a/b"));
  EXPECT_TRUE(std::filesystem::exists(site));
  EXPECT_FALSE(store.remove("kept")) << "a loose folder goes from the disk alone";
  EXPECT_FALSE(std::filesystem::exists(torvaneDir() + "/ann/kept"));
}

}  // namespace
}  // namespace torvane
