#pragma once
// A repositories root in a temporary folder with a few accounts, for the tests of places and their resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/domains.h"
#include "accounts/people.h"
#include "accounts/tokens.h"
#include "cloud/tables.h"
#include "places/account_files.h"
#include "places/dot_rules.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "protocol/names.h"
#include "support/files.h"
#include "support/git.h"
#include "support/process.h"

namespace torvane::testing {

// Accounts ann, bob, carl and root, each with an e-mail and owning its space; "root" owns the instance place.
class PlaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    unsetenv("TORVANE_SRC");
    initPaths();
    ASSERT_FALSE(makeTables());
    // The served domains of an earlier test's root are not this one's.
    domainsChanged();
    setFileKey(std::string(32, 'k'));
    for (std::string name : {"ann", "bob", "carl", "root"}) {
      spit(accountFile(name), "token-" + name + "\n");
      spit(accountFile(name) + ".email", name + "@mail.example.org\n");
      spit(lineFile(PlaceLoc{name, ""}, ".people"), name + " own\n");
    }
  }
  void TearDown() override {
    for (const auto& id : made) idDel(id);
    unsetenv("TORVANE_REPOS_DIR");
  }
  std::string place(const std::string& owner, const std::string& name, const std::string& id = "") {
    auto got = startPlace(owner, name, id);
    EXPECT_TRUE(got.ok()) << owner << "/" << name << ": " << (got.ok() ? "" : got.error().text());
    if (!got.ok()) return "";
    made.push_back(*got);
    return *got;
  }
  void share(const std::string& owner, const std::string& name, const std::string& line) {
    std::string key = line.substr(0, line.find(' '));
    ASSERT_FALSE(relines(PlaceLoc{owner, name}, ".people", {{key, line}}));
  }
  // One commit in the place; its hash.
  std::string commit(const std::string& owner, const std::string& name) {
    std::string folder = placeDir(owner, name);
    spit(folder + "/a.md", "hello\n");
    return commitAll(folder, "first");
  }

  TempDir dir;
  std::vector<std::string> made;
};

}  // namespace torvane::testing
