// The read road of files on the real program: what a file answer says must not depend on how it went out (one
// walk from the repositories root, or the folder's own handle when a link is on the way; read with its header,
// or by sendfile), the page guard still reaches framed pages, and the people kept for a place follow their files
// on disk at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "accounts/account_store.h"
#include "accounts/tokens.h"
#include "e2e/served.h"
#include "places/lines.h"
#include "support/files.h"
#include "support/http_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

class FileRoad : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    ASSERT_NO_FATAL_FAILURE(openSiteAndDiary(siteID, diaryID, site));
    for (int i = 0; big.size() < 200000; i++) big += "<p>line " + std::to_string(i) + "</p>\n";
    big = "<!doctype html>" + big;
    testing::spit(site + "/a.txt", "plain words\n");
    testing::spit(site + "/small.html", "<!doctype html><p>small page</p>\n");
    testing::spit(site + "/big.html", big);
    testing::spit(site + "/dir/in.txt", "inside a folder\n");
    testing::spit(placeDir("ann", "diary") + "/secret.txt", "private\n");
    ASSERT_EQ(::symlink("a.txt", (site + "/near.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../a.txt", (site + "/dir/up.txt").c_str()), 0);
    ASSERT_EQ(::symlink("dir", (site + "/folder").c_str()), 0);
    ASSERT_EQ(::symlink("../diary/secret.txt", (site + "/out.txt").c_str()), 0);
    ASSERT_EQ(::symlink(".git/config", (site + "/git.txt").c_str()), 0);
    ASSERT_EQ(::symlink((placeDir("ann", "diary") + "/secret.txt").c_str(), (site + "/abs.txt").c_str()), 0);
    start();
  }
  std::string url(const std::string& path) { return "/~/" + siteID + "/" + path; }

  const std::string siteID = "7d5e3f40-0000-4c3d-8e4f-0123456789ab";
  const std::string diaryID = "8e6f4051-0000-4d4e-9f50-0123456789ab";
  std::string site, big;
};

TEST_F(FileRoad, LinksThatStayInsideWorkAndOthersNameNothing) {
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"a.txt", 200, "plain words\n"},
      {"dir/in.txt", 200, "inside a folder\n"},
      {"near.txt", 200, "plain words\n"},
      {"dir/up.txt", 200, "plain words\n"},
      {"folder/in.txt", 200, "inside a folder\n"},
      {"out.txt", 404, "404 page not found\n"},
      {"git.txt", 404, "404 page not found\n"},
      {"abs.txt", 404, "404 page not found\n"},
      {"missing.txt", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = fetch(port, "GET", url(c.path));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // A HEAD has every header of the GET and no body.
  Answer get = fetch(port, "GET", url("big.html"));
  ASSERT_EQ(get.status, 200);
  EXPECT_TRUE(get.body == big);
  Answer head = fetch(port, "HEAD", url("big.html"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(head.header("etag"), get.header("etag"));
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_EQ(head.body, "");
  Answer tail = fetch(port, "GET", url("big.html"), "Range: bytes=-10\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(big.size() - 10));
}

TEST_F(FileRoad, FramedPagesStillGetTheGuardWhateverTheirSize) {
  for (std::string name : {"small.html", "big.html"}) {
    std::string page = testing::slurp(site + "/" + name);
    Answer plain = fetch(port, "GET", url(name));
    ASSERT_EQ(plain.status, 200) << name;
    EXPECT_TRUE(plain.body == page) << name;
    Answer framed = fetch(port, "GET", url(name), "Sec-Fetch-Dest: iframe\r\n");
    ASSERT_EQ(framed.status, 200) << name << ": " << framed.body.substr(0, 200);
    // The guard right after the doctype, the page whole around it, and no length that would cut it.
    const std::string doctype = "<!doctype html>";
    EXPECT_GT(framed.body.size(), page.size()) << name;
    EXPECT_EQ(framed.body.rfind(doctype + "<script>", 0), 0u) << name;
    EXPECT_TRUE(framed.body.size() > page.size() &&
                framed.body.compare(framed.body.size() - (page.size() - doctype.size()), std::string::npos,
                                    page.substr(doctype.size())) == 0)
        << name;
    EXPECT_NE(framed.header("etag").find("+hush"), std::string::npos) << name;
  }
}

TEST_F(FileRoad, PeopleChangedOnDiskAreSeenByTheNextRequest) {
  std::string placePeople = lineFile(PlaceLoc{"ann", "site"}, ".people");
  std::string accountPeople = lineFile(PlaceLoc{"ann", ""}, ".people");
  std::string was = testing::slurp(placePeople);
  std::string bob = "/" + wordKey("bob", "") + "/" + diaryID + "/secret.txt";
  ASSERT_EQ(fetch(port, "GET", url("a.txt")).status, 200);
  ASSERT_EQ(fetch(port, "GET", bob).status, 404);

  // Written in place: the same file, other bytes.
  testing::spit(placePeople, "ann own\n");
  EXPECT_EQ(fetch(port, "GET", url("a.txt")).status, 404);
  // Replaced by a rename, as every write of the program does.
  testing::spit(placePeople + ".new", was);
  ASSERT_EQ(::rename((placePeople + ".new").c_str(), placePeople.c_str()), 0);
  EXPECT_EQ(fetch(port, "GET", url("a.txt")).status, 200);
  // Gone: nobody but those the account hands down to.
  ASSERT_EQ(::unlink(placePeople.c_str()), 0);
  EXPECT_EQ(fetch(port, "GET", url("a.txt")).status, 404);
  EXPECT_EQ(fetch(port, "GET", "/" + wordKey("ann", "") + "/" + siteID + "/a.txt").status, 200);

  // The account's own list hands its editors every place of the account.
  std::string account = testing::slurp(accountPeople);
  testing::spit(accountPeople, account + "bob edit\n");
  Answer handed = fetch(port, "GET", bob);
  EXPECT_EQ(handed.status, 200);
  EXPECT_EQ(handed.body, "private\n");
  testing::spit(accountPeople, account);
  EXPECT_EQ(fetch(port, "GET", bob).status, 404);
}

}  // namespace
}  // namespace torvane
