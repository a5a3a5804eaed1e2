// Local places served through the place router from a test server, against a real cloud program: reads,
// listings and edits on disk with the keeper committing, and what only the cloud holds relayed to it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/text/hashes.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/bring.h"
#include "machine/local_accounts.h"
#include "machine/local_place.h"
#include "machine/relays.h"
#include "machine_fixture.h"
#include "places/git_files.h"
#include "protocol/address.h"
#include "protocol/router.h"
#include "support/events.h"
#include "support/http_client.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

// Sends each request to the machine's server at local and compares the outcome with the checkout
// in folder and with the cloud at port. Paths from here() go through the local place, and those
// from cloud() ask the service directly. Files are read and written on disk and reach the cloud
// later by commit and push, so those checks poll; chats, people and presence are relayed during
// the request. signIn("") takes the machine's token away to show what works without the cloud. One
// test builds its own two servers instead, to see the exact headers that pass.
class LocalPlaces : public testing::LocalServed {
 protected:
  // Counts the tree events later than the log position after whose path list is exactly this one
  // path. An event that names further paths is not counted.
  int64_t treeEvents(const std::string& path, int64_t after) {
    int n = 0;
    for (const auto& e : testing::eventsOf(siteID, after))
      if (e.value("type", "") == "tree" && e.contains("paths") && e["paths"] == nlohmann::json({path})) n++;
    return n;
  }
};

TEST_F(LocalPlaces, ReadsListsAndEditsWithTheKeeperCommitting) {
  Answer a = fetch(local, "GET", here("a.md"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello\n");

  Answer listed = fetch(local, "GET", here(""), "Accept: application/json\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto j = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << listed.body;
  EXPECT_EQ(j.value("disk", ""), folder);
  bool hasA = false;
  for (const auto& r : j["rows"]) hasA = hasA || r.value("name", "") == "a.md";
  EXPECT_TRUE(hasA) << listed.body;

  // Taken before the edit, so that the comparison at the end shows a new commit and not one that
  // was there already.
  std::string head = testing::git(folder, {"rev-parse", "HEAD"});
  Answer put = fetch(local, "PUT", here("b.md"), "", "made here\n");
  ASSERT_LT(put.status, 300) << put.body;
  EXPECT_EQ(testing::slurp(folder + "/b.md"), "made here\n");
  // The keeper commits the edit in the checkout and pushes it to the cloud.
  bool committed = false;
  // The request is answered once the file is on disk, and the commit follows on its own. Up to 300
  // tries of 50 ms give it about 15 seconds; git log prints nothing for b.md until a commit holds
  // it.
  for (int i = 0; i < 300 && !committed; i++) {
    committed = !testing::git(folder, {"log", "--format=%H", "--", "b.md"}).empty();
    if (!committed) usleep(50000);
  }
  EXPECT_TRUE(committed);
  EXPECT_NE(testing::git(folder, {"rev-parse", "HEAD"}), head);
  Answer atCloud;
  // The push comes after the commit, so the cloud gets a wait of its own, about 10 seconds. A
  // status other than 200 just means that the file has not arrived yet.
  for (int i = 0; i < 200 && atCloud.status != 200; i++) {
    atCloud = fetch(port, "GET", cloud("b.md"));
    if (atCloud.status != 200) usleep(50000);
  }
  EXPECT_EQ(atCloud.body, "made here\n");
}

TEST_F(LocalPlaces, TheAccountFolderListsItsPlaceOnDisk) {
  Answer listed = fetch(local, "GET", "/~/@ann/", "Accept: application/json\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto j = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.value("owner", ""), "ann");
  bool site = false;
  for (const auto& r : j["rows"])
    if (r.value("name", "") == "site") {
      site = true;
      EXPECT_EQ(r.value("disk", ""), folder);
      EXPECT_EQ(r.value("key", ""), "ann/site");
    }
  EXPECT_TRUE(site) << listed.body;
  // The address runs through the account folder into the place inside it, and the file comes from
  // the checkout on disk.
  Answer inner = fetch(local, "GET", "/~/@ann/site/a.md");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body, "hello\n");
}

TEST_F(LocalPlaces, AChatWriteIsRelayedWholeAndItsAnswerComesBackWhole) {
  Answer made =
      fetch(local, "PUT", here(".chats/c1/chat.json"), "Content-Type: application/json\r\n", R"({"name":"plans"})");
  ASSERT_LT(made.status, 300) << made.body;
  EXPECT_FALSE(std::filesystem::exists(folder + "/.chats")) << "nothing of the chat lands on disk";
  Answer there = fetch(port, "GET", cloud(".chats/c1/chat.json"), "Authorization: token-ann\r\n");
  ASSERT_EQ(there.status, 200) << there.body;
  EXPECT_NE(there.body.find("plans"), std::string::npos);

  const std::string range = "Range: bytes=0-4\r\n";
  Answer direct = fetch(port, "GET", cloud(".chats/c1/chat.json"), "Authorization: token-ann\r\n" + range);
  // The same range is asked for directly and through the machine, so the relayed answer can be
  // held against the cloud's own, header by header.
  Answer relayed = fetch(local, "GET", here(".chats/c1/chat.json"), range);
  EXPECT_EQ(relayed.status, direct.status);
  EXPECT_EQ(relayed.body, direct.body);
  for (const char* kept : {"etag", "content-range", "content-type"}) {
    EXPECT_EQ(relayed.header(kept), direct.header(kept)) << kept;
  }
  // Equal answers are not enough: both could have ignored the range, or both could lack an ETag.
  // These two lines rule that out.
  EXPECT_EQ(relayed.status, 206) << "the range went to the cloud";
  EXPECT_NE(relayed.header("etag"), "");

  Answer list = fetch(local, "GET", here(".chats/"), "Accept: application/json\r\n");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("plans"), std::string::npos) << list.body;
}

TEST_F(LocalPlaces, AWriteBelowPeopleIsToldAsATreeChangeAndOneBelowChatsIsNot) {
  // The log position is taken before the write, so events from setting up the place are left out.
  // It is taken again below, or the event of this write would be counted against the read.
  int64_t after = logSince(siteID, 0).cur;
  Answer put = fetch(local, "PUT", here(".people/bob"), "", "view");
  ASSERT_LT(put.status, 300) << put.body;
  // There is no wait here: the event must be in the log by the time the write is answered.
  EXPECT_EQ(treeEvents(".people/bob", after), 1);
  Answer people = fetch(port, "GET", cloud(".people"), "Authorization: token-ann\r\n");
  EXPECT_NE(people.body.find("bob view"), std::string::npos) << people.body;

  after = logSince(siteID, 0).cur;
  Answer read = fetch(local, "GET", here(".people/bob"));
  Answer direct = fetch(port, "GET", cloud(".people/bob"), "Authorization: token-ann\r\n");
  EXPECT_EQ(read.status, direct.status);
  EXPECT_EQ(read.body, direct.body);
  EXPECT_EQ(treeEvents(".people/bob", after), 0) << "a read tells nothing";
  ASSERT_LT(fetch(local, "PUT", here(".chats/c2/chat.json"), "", R"({"name":"x"})").status, 300);
  // Looks at tree events for any path, since a chat write must not be told as a change of the tree
  // in any form.
  for (const auto& e : testing::eventsOf(siteID, after)) {
    EXPECT_NE(e.value("type", ""), "tree") << e.dump();
  }
}

TEST_F(LocalPlaces, PresenceSetOnTheMachineShowsAtTheCloud) {
  // The stream for tab-1 is opened at the cloud itself and stays open to the end of the test,
  // while the position of that tab is set through the machine.
  testing::SseClient tab(port, cloud(".zull/here/tab-1"), "Authorization: token-ann\r\n");
  ASSERT_TRUE(tab.ok());
  Answer put = fetch(local, "PUT", here(".zull/here/tab-1"), "Content-Type: application/json\r\n", R"({"at":"a.md"})");
  ASSERT_LT(put.status, 300) << put.body;
  // The rows at the cloud carry a short hash of the tab's name as their id, not the name, so the
  // same hash is made here to find the row.
  std::string want = shortHash("tab-1", 6);
  bool shown = false;
  for (int i = 0; i < 100 && !shown; i++) {
    Answer rows = fetch(port, "GET", cloud(".zull/here"), "Authorization: token-ann\r\n");
    auto j = nlohmann::json::parse(rows.body, nullptr, false);
    if (j.is_array())
      for (const auto& r : j) shown = shown || (r.value("id", "") == want && r.value("at", "") == "a.md");
    if (!shown) usleep(50000);
  }
  EXPECT_TRUE(shown);
}

TEST_F(LocalPlaces, AStreamHoldsAShareOfTheBridgeWhileItLasts) {
  EXPECT_EQ(bridgeHolders(siteID, ""), 0);
  {
    testing::SseClient stream(local, here(""));
    ASSERT_TRUE(stream.ok());
    // The share is taken while the stream is being served, which can be a little after the client
    // sees it open; the wait is at most about 1 second.
    for (int i = 0; i < 100 && bridgeHolders(siteID, "") == 0; i++) usleep(10000);
    EXPECT_EQ(bridgeHolders(siteID, ""), 1);
  }
  // Closing the client's end does not end the server's side at once, so the count is polled for up
  // to about 2 seconds before it must be 0.
  for (int i = 0; i < 200 && bridgeHolders(siteID, "") != 0; i++) usleep(10000);
  EXPECT_EQ(bridgeHolders(siteID, ""), 0) << "the share goes with the stream";
}

TEST_F(LocalPlaces, WithoutASignInACloudPathHasNoCloud) {
  signIn("");
  // Without a token the path below .chats is answered as not found, and not as an error from the
  // service.
  EXPECT_EQ(fetch(local, "GET", here(".chats/")).status, 404);
  EXPECT_EQ(fetch(local, "GET", here("a.md")).body, "hello\n") << "the folder's own files still read";
}

// A stand-in for the service that answers /open and one relayed path with headers of every kind.
TEST(RelayWhole, KeepsOnlyTheHeadersItNames) {
  testing::TempDir d;
  ASSERT_TRUE(testing::startTables(d.path()));
  std::string seenAuth, seenRange, seenCookie;
  auto fake = HttpServer::listen("127.0.0.1:0", [&](ResponseWriter& w, Request& r) {
    // The relay first asks /open for the place's address. Returning here keeps that request out of
    // the seen values, which then belong to the relayed request alone.
    if (r.path == "/open") {
      w.write("/k/" + std::string("0f0f0f0f-0000-4000-8000-00000000000f"));
      return;
    }
    seenAuth = r.header.get("Authorization");
    seenRange = r.header.get("Range");
    seenCookie = r.header.get("Cookie");
    w.header().set("ETag", "\"e1\"");
    w.header().set("Content-Range", "bytes 0-1/9");
    w.header().set("Content-Type", "text/plain");
    w.header().set("Set-Cookie", "zull=stolen");
    w.header().set("X-Other", "1");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(206);
    w.write("ab");
  });
  ASSERT_TRUE(fake.ok());
  (*fake)->serveInBackground();
  std::string service = "http://127.0.0.1:" + std::to_string((*fake)->port());
  // The address has to be set before the local side starts and before the relay asks for the
  // service. The folder's torvane remote below names the same server.
  setenv("TORVANE_SERVICE_URL", service.c_str(), 1);
  startLocalSide();
  std::string folder = d.path() + "/site";
  testing::git(d.path(), {"init", "-q", folder});
  testing::git(folder, {"remote", "add", "torvane", service + "/ann/site.git"});
  signIn("machine-token");

  auto relay = HttpServer::listen("127.0.0.1:0", [&](ResponseWriter& w, Request& r) {
    // A result of 0 means that nothing was relayed and no answer written, so the handler must
    // answer itself. The 502 keeps that apart from the 206 expected below.
    if (relayWhole(w, r, folder, "x") == 0) httpError(w, "none", 502);
  });
  ASSERT_TRUE(relay.ok());
  (*relay)->serveInBackground();
  // The caller sends a range, a cookie and a token of its own. Of these only the range may reach
  // the service, while the machine puts in its own token.
  Answer a = fetch((*relay)->port(), "GET", "/", "Range: bytes=0-1\r\nCookie: zull=mine\r\nAuthorization: theirs\r\n");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "ab");
  EXPECT_EQ(a.header("etag"), "\"e1\"");
  EXPECT_EQ(a.header("content-range"), "bytes 0-1/9");
  EXPECT_EQ(a.header("content-type"), "text/plain");
  for (const char* gone : {"set-cookie", "x-other", "cache-control"}) {
    EXPECT_FALSE(a.has(gone)) << gone;
  }
  EXPECT_EQ(seenAuth, "machine-token") << "the machine's own token, never the caller's";
  EXPECT_EQ(seenRange, "bytes=0-1");
  EXPECT_EQ(seenCookie, "") << "the caller's cookies stay here";
  (*relay)->close();
  (*fake)->close();
  unsetenv("TORVANE_SERVICE_URL");
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

TEST_F(LocalPlaces, AnAddressFromALocalPlaceIsSoughtOnTheMachineFirst) {
  Answer through = fetch(local, "GET", here("@ann/site/a.md"));
  EXPECT_EQ(through.status, 200) << through.body;
  EXPECT_EQ(through.body, "hello\n") << "ann's account folder, then its place on disk";
  Answer nobody = fetch(local, "GET", here("@nobody-known/x"));
  // The text is checked as well as the status, because a missing file would be a 404 too.
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body, "no such address\n");
  // Looking up an unknown account must leave no trace: a folder made here could later be taken for
  // an account folder.
  EXPECT_FALSE(std::filesystem::exists(torvaneDir() + "/nobody-known"));
}

TEST_F(LocalPlaces, TheMachinesOwnRootIsForItsOwnPagesOnly) {
  // The refusal is tested while still signed in, so it comes from the foreign Origin and not from
  // a missing token.
  EXPECT_EQ(fetch(local, "GET", here("@"), "Origin: http://elsewhere.example\r\n").status, 403);
  // Signed out, the root still lists the machine's folder, but there is no one to name as its
  // owner, so the field is absent and not empty.
  signIn("");
  Answer root = fetch(local, "GET", here("@"));
  ASSERT_EQ(root.status, 200) << root.body;
  auto j = nlohmann::json::parse(root.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << root.body;
  EXPECT_EQ(j.value("disk", ""), torvaneDir());
  EXPECT_FALSE(j.contains("owner")) << root.body;
}

}  // namespace
}  // namespace torvane
