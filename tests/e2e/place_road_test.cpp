// A request's whole road on the real program: a place made on disk, a file committed with
// git, read over HTTP by a stranger and by the owner, at a commit, with tags and ranges.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <string>

#include "accounts/account_store.h"
#include "accounts/tokens.h"
#include "e2e/served.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

// Drives the running program over HTTP against two of ann's places, one open to strangers and one
// private. SetUp writes and commits the files first and starts the server last, so the tests share
// a known tree, the hash of its first commit and ann's key. A test asks by address, where "/~/"
// stands in for a stranger and a key for an account, and then compares the answer with the files
// on disk.
class PlaceRoad : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes SetUp
    // stop here too, instead of going on with places that were not made.
    ASSERT_NO_FATAL_FAILURE(openSiteAndDiary(siteID, diaryID, site));
    testing::spit(site + "/a.txt", "first words\n");
    first = testing::commitAll(site, "first");
    testing::spit(site + "/a.txt", "second words, longer\n");
    testing::spit(site + "/b.txt", "to move\n");
    testing::commitAll(site, "second");
    // Written but not committed here, so the diary's reads are of the file on disk.
    testing::spit(placeDir("ann", "diary") + "/a.txt", "private\n");
    annKey = keyOf("ann");
    start();
  }

  const std::string siteID = "5b3c1d2e-0000-4a1b-8c2d-0123456789ab";
  const std::string diaryID = "6c4d2e3f-0000-4b2c-9d3e-0123456789ab";
  std::string site, first, annKey;
};

TEST_F(PlaceRoad, AFileGoesOutWithItsTagRangesAndPast) {
  Answer anon = fetch(port, "GET", "/~/" + siteID + "/a.txt");
  ASSERT_EQ(anon.status, 200) << anon.body;
  EXPECT_EQ(anon.body, "second words, longer\n");
  std::string tag = anon.header("etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(anon.header("cache-control"), "no-cache");
  EXPECT_EQ(anon.header("vary"), "Sec-Fetch-Dest, Sec-Fetch-Site");

  Answer owner = fetch(port, "GET", "/" + annKey + "/" + siteID + "/a.txt");
  EXPECT_EQ(owner.status, 200);
  EXPECT_EQ(owner.body, anon.body);

  // The tag goes back as received, quotes included, and the header text carries its own line end.
  Answer same = fetch(port, "GET", "/~/" + siteID + "/a.txt", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // Both ends of a range count: bytes 7 to 11 of "second words, longer\n" are the five letters of
  // "words", and the total of 21 includes the newline.
  Answer part = fetch(port, "GET", "/~/" + siteID + "/a.txt", "Range: bytes=7-11\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "words");
  EXPECT_EQ(part.header("content-range"), "bytes 7-11/21");

  // The commit can follow the place, giving the whole tree as it was, or follow the path, giving
  // one file.
  Answer past = fetch(port, "GET", "/~/" + siteID + "@" + first + "/a.txt");
  EXPECT_EQ(past.status, 200);
  EXPECT_EQ(past.body, "first words\n");
  Answer atCommit = fetch(port, "GET", "/~/" + siteID + "/a.txt@" + first);
  EXPECT_EQ(atCommit.status, 200);
  EXPECT_EQ(atCommit.body, "first words\n");
  EXPECT_EQ(atCommit.header("etag"), "\"" + first + "\"");
  // A file at a fixed commit cannot change, so it may be cached for 31536000 seconds, 365 days,
  // while the live file above must be checked again at each use.
  EXPECT_EQ(atCommit.header("cache-control"), "public, max-age=31536000, immutable");
  // The past place holds no file that came later, and writes nothing.
  EXPECT_EQ(fetch(port, "GET", "/~/" + siteID + "@" + first + "/b.txt").status, 404);
  // Sent with the owner's key, so the refusal comes from the commit in the address and not from a
  // missing right to write.
  EXPECT_EQ(fetch(port, "PUT", "/" + annKey + "/" + siteID + "@" + first + "/c.txt", "", "x").status, 404);

  Answer history = fetch(port, "GET", "/~/" + siteID + "/@log");
  EXPECT_EQ(history.status, 200);
  EXPECT_NE(history.body.find("\"subject\":\"first\""), std::string::npos) << history.body;
}

TEST_F(PlaceRoad, APrivatePlaceIsNotThereForAStranger) {
  Answer stranger = fetch(port, "GET", "/~/" + diaryID + "/a.txt");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "404 page not found\n");
  // An account without a share gets the same 404 as a stranger, not a 403 that would tell that the
  // place exists. The owner's read below shows that the file is there.
  Answer bob = fetch(port, "GET", "/" + wordKey("bob", "") + "/" + diaryID + "/a.txt");
  EXPECT_EQ(bob.status, 404);
  Answer owner = fetch(port, "GET", "/" + annKey + "/" + diaryID + "/a.txt");
  EXPECT_EQ(owner.status, 200);
  EXPECT_EQ(owner.body, "private\n");
  // A stranger may read a public place, but never write it.
  EXPECT_EQ(fetch(port, "PUT", "/~/" + siteID + "/c.txt", "", "x").status, 404);
  EXPECT_FALSE(std::filesystem::exists(site + "/c.txt"));
}

TEST_F(PlaceRoad, TheRootsStreamSeesAMove) {
  // The stream is opened, and its greeting read, before the move, so that the event cannot pass
  // before anyone listens.
  testing::SseClient stream(port, "/~/" + siteID + "/");
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_NE(stream.next().find("\"type\":\"connected\""), std::string::npos);
  Answer moved = fetch(port, "MOVE", "/" + annKey + "/" + siteID + "/b.txt", "", "c.txt");
  EXPECT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(testing::slurp(site + "/c.txt"), "to move\n");
  std::string event;
  // Other events may come first, so up to 20 are read. An empty record ends the wait, and the
  // checks below then fail on it.
  for (int i = 0; i < 20; i++) {
    event = stream.next();
    if (event.find("\"moved\"") != std::string::npos || event.empty()) break;
  }
  EXPECT_NE(event.find("\"from\":\"b.txt\""), std::string::npos) << event;
  EXPECT_NE(event.find("\"to\":\"c.txt\""), std::string::npos) << event;
}

TEST_F(PlaceRoad, AZipLeavesOutNamesThatClimbOutWithBackslashes) {
  // Each pair of backslashes is one in the name, and on a POSIX disk that is a plain character:
  // this is one file in the site's root, not a path.
  testing::spit(site + "/x\\..\\..\\..\\..\\evil.bat", "echo gotcha\n");
  Answer zip = fetch(port, "GET", "/~/" + siteID + "/?zip");
  ASSERT_EQ(zip.status, 200);
  // Names stand in a zip as they are, in each entry's header and again in the directory at its end.
  EXPECT_NE(zip.body.find("site/a.txt"), std::string::npos);
  // Looking for the tail alone also catches the entry if its backslashes were turned into slashes.
  // The check before it shows that names can be found in the body at all.
  EXPECT_EQ(zip.body.find("evil.bat"), std::string::npos);
}

}  // namespace
}  // namespace torvane
