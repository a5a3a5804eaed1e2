// A place changed over HTTP on the real program: files written, listed, moved, zipped and
// deleted, each change committed by the place's keeper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "e2e/served.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

class TreeOverHTTP : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("site", siteID));
    made.push_back(siteID);
    site = placeDir("ann", "site");
    key = keyOf("ann");
    start();
  }

  std::string at(const std::string& rest) { return "/" + key + "/" + siteID + "/" + rest; }

  // Waits until the keeper committed past the given head and left nothing uncommitted; the new head.
  std::string committedAfter(const std::string& head) {
    for (int i = 0; i < 200; i++) {
      std::string now = gitAt(site, {"rev-parse", "--verify", "-q", "HEAD"}).first;
      if (!now.empty() && now != head && gitAt(site, {"status", "--porcelain"}).first.empty()) return now;
      usleep(50000);
    }
    ADD_FAILURE() << "no commit after " << head;
    return head;
  }

  std::string changedIn(const std::string& commit) {
    return gitAt(site, {"show", "--name-status", "--format=", commit}).first;
  }

  const std::string siteID = "7d5e3f40-0000-4c3d-8e4f-0123456789ab";
  std::string site, key;
};

TEST_F(TreeOverHTTP, WriteListMoveZipDeleteEachCommitted) {
  std::string bytes;
  for (int i = 0; i < 3000; i++) bytes += char(i * 7);
  Answer put = fetch(port, "PUT", at("docs/a.bin"), "", bytes);
  ASSERT_EQ(put.status, 204) << put.body;
  std::string first = committedAfter("");
  EXPECT_EQ(changedIn(first), "A\tdocs/a.bin");

  Answer listed = fetch(port, "GET", at("docs/"), "Accept: application/json\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = nlohmann::json::parse(listed.body)["rows"];
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  EXPECT_EQ(rows[0]["name"], "a.bin");
  EXPECT_EQ(rows[0]["size"], 3000);

  Answer moved = fetch(port, "MOVE", at("docs/a.bin"), "Accept: application/json\r\n", "docs/b.bin");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(nlohmann::json::parse(moved.body)["name"], "b.bin");
  std::string second = committedAfter(first);
  std::string change = changedIn(second);
  EXPECT_NE(change.find("docs/a.bin"), std::string::npos) << change;
  EXPECT_NE(change.find("docs/b.bin"), std::string::npos) << change;

  Answer zip = fetch(port, "GET", at("?zip"));
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_FALSE(zip.has("content-length"));
  testing::spit(dir.path() + "/got.zip", zip.body);
  auto [unzipped, err] =
      testing::runProgram("/usr/bin/unzip", {"-q", dir.path() + "/got.zip", "-d", dir.path() + "/out"}, {}, dir.path());
  ASSERT_EQ(unzipped, 0) << err;
  EXPECT_EQ(testing::slurp(dir.path() + "/out/site/docs/b.bin"), bytes);

  Answer gone = fetch(port, "DELETE", at("docs/b.bin"));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(fs::exists(site + "/docs/b.bin"));
  std::string third = committedAfter(second);
  EXPECT_EQ(changedIn(third), "D\tdocs/b.bin");
  EXPECT_EQ(gitAt(site, {"log", "-1", "--format=%an"}).first, "ann");
}

TEST_F(TreeOverHTTP, NamesAndPathsTooLongForTheDiskAreBadPaths) {
  EXPECT_EQ(fetch(port, "PUT", at(std::string(255, 'n')), "", "fits").status, 204);
  Answer name = fetch(port, "PUT", at(std::string(256, 'n')), "", "too long");
  EXPECT_EQ(name.status, 400);
  EXPECT_EQ(name.body, "bad path\n");
  std::string deep;
  for (int i = 0; i < 20; i++) deep += std::string(250, 'd') + "/";
  Answer path = fetch(port, "PUT", at(deep + "x.txt"), "", "too deep");
  EXPECT_EQ(path.status, 400);
  EXPECT_EQ(path.body, "bad path\n");
}

}  // namespace
}  // namespace torvane
