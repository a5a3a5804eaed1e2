/*
 * Sends PUT, DELETE and MOVE requests through treeEdit to a real folder on disk, then checks the
 * status, the answer's text and what the folder holds afterwards. The fixture makes ann's place
 * anew for each test, and edit() runs one request against its store or against another store
 * handed in. Besides plain edits, the tests cover names that clash, the storage limit, agents that
 * write over a file they read earlier, and folder PUTs in an account's space.
 */
#include "protocol/edits.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/account_store.h"
#include "base/text/hashes.h"
#include "fakes/scoped_env.h"
#include "live/events.h"
#include "places/disk_store.h"
#include "places/indexes.h"
#include "places/place_fixture.h"
#include "protocol/files.h"
#include "protocol/tree_tools.h"
#include "support/files.h"
#include "support/recorder.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;
using testing::spit;

// A body that notes whether anyone read it.
class Untouched : public BodyReader {
 public:
  // Zero bytes means the body has ended, so a handler that does read it finishes normally and the
  // flag alone tells of it.
  Result<size_t> read(char* buf, size_t n) override {
    touched = true;
    return size_t(0);
  }
  bool touched = false;
};

class TreeEditTest : public testing::PlaceFixture {
 protected:
  // The order counts: the store is built from the id that place() returns.
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "site");
    folder = placeDir("ann", "site");
    store = std::make_shared<DiskStore>(storeAt("ann", "site", id, "ann"));
  }

  // treeEdit takes the path and the folder form as arguments of their own, so a caller must keep
  // them in step with the request's URL. Without a store in "in", the edit goes to the fixture's.
  Recorder edit(Request r, const std::string& path, bool dirForm = false, Store* in = nullptr) {
    Recorder w;
    treeEdit(w, r, in ? *in : *store, path, dirForm, id);
    return w;
  }

  std::string id, folder;
  std::shared_ptr<DiskStore> store;
};

TEST_F(TreeEditTest, TheEditTable) {
  spit(folder + "/a.txt", "a\n");
  spit(folder + "/B.TXT", "b\n");
  spit(folder + "/Docs/x.md", "x\n");
  spit(folder + "/page.html", "<p>one</p>");
  spit(folder + "/pic.svg", "<svg width=\"40\" height=\"20\"><circle r=\"1\"/><rect x=\"1\"/></svg>");
  struct Case {
    std::string method, path, body;
    bool dirForm;
    int status;
    std::string words;  // the answer's text, when it matters
  };
  // The cases run in order on one folder, so an edit that succeeds is seen by those after it.
  // Nodes inside a file refuse PUT and DELETE; the one node edit that succeeds moves the svg's
  // rect to a box of the same svg. That box is in percent of the 40x20 drawing: xywh[50,50,25,100]
  // gives x 20, y 10, width 10 and height 20. It is not cut at the bottom edge, though 10 + 20
  // passes 20.
  std::vector<Case> cases = {
      {"PUT", "new.txt", "fresh", false, 204, ""},
      {"PUT", "deep/er/new.txt", "deeper", false, 204, ""},
      {"DELETE", "", "", false, 400, "bad path\n"},
      {"MOVE", "", "x", false, 400, "bad path\n"},
      {"MOVE", "Docs", "Docs/inner", false, 400, "bad destination\n"},
      {"MOVE", "Docs", "Docs", false, 400, "bad destination\n"},
      {"MOVE", "a.txt", ".git/a.txt", false, 400, "bad destination\n"},
      {"MOVE", "a.txt", "x/../../a.txt", false, 400, "bad destination\n"},
      {"MOVE", "a.txt", "", false, 400, "bad destination\n"},
      {"MOVE", "gone.txt", "b.txt", false, 409, "could not move\n"},
      {"DELETE", "gone.txt", "", false, 404, "no such path\n"},
      {"PUT", "page.html/p[1]", "x", false, 405, "a node changes when its file does\n"},
      {"DELETE", "page.html/p[1]", "", false, 405, "a node changes when its file does\n"},
      {"MOVE", "page.html/p[0]", "page.html/xywh[0,0,5,5]", false, 405, "a node changes when its file does\n"},
      {"PUT", "pic.svg/svg[0]/rect[1]", "x", false, 405, "a node changes when its file does\n"},
      {"MOVE", "pic.svg/svg[0]/circle[0]", "pic.svg/xywh[0,0,5,5]", false, 400, "only a picture in the svg moves\n"},
      {"MOVE", "pic.svg/svg[0]/rect[1]", "page.html/xywh[0,0,5,5]", false, 400,
       "a thing moves to a box of its own picture: pic.svg/xywh[x,y,w,h]\n"},
      {"MOVE", "pic.svg/svg[0]/rect[1]", "pic.svg/xywh[50,50,25,100]", false, 204, ""},
      {"PATCH", "a.txt", "", false, 405, "method not allowed\n"},
      {"PUT", "made/", "", true, 204, ""},
  };
  for (const auto& c : cases) {
    auto w = edit(makeRequest(c.method, "/k/" + id + "/" + c.path, c.body), c.path, c.dirForm);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << ": " << w.body;
    // Empty words mean the text isn't compared, not that the answer must be empty.
    if (!c.words.empty()) {
      EXPECT_EQ(w.body, c.words) << c.method << " " << c.path;
    }
  }
  // Statuses alone would not show a refused edit that still wrote something, so the files that
  // refused cases aimed at are read back as well.
  EXPECT_EQ(slurp(folder + "/new.txt"), "fresh");
  EXPECT_EQ(slurp(folder + "/deep/er/new.txt"), "deeper");
  EXPECT_TRUE(fs::is_directory(folder + "/made"));
  EXPECT_EQ(slurp(folder + "/a.txt"), "a\n");
  EXPECT_EQ(slurp(folder + "/page.html"), "<p>one</p>");
  EXPECT_EQ(
      slurp(folder + "/pic.svg"),
      "<svg width=\"40\" height=\"20\"><circle r=\"1\"/><rect x=\"20\" y=\"10\" width=\"10\" height=\"20\"/></svg>");
}

// Names clash even when only their case differs: B.TXT stands in the way of b.txt, so the moved
// file becomes "b 2.txt" and both files keep their bytes.
TEST_F(TreeEditTest, AMoveLandsBesideAClashAndSaysSo) {
  spit(folder + "/a.txt", "a\n");
  spit(folder + "/B.TXT", "b\n");
  // The log's position before the move, so that the later call returns just the events that came
  // after it.
  int64_t before = logSince(id, 0).cur;
  auto r = makeRequest("MOVE", "/k/" + id + "/a.txt", "b.txt");
  // Asking for JSON turns the bare 204 into a 200 whose body names where the file landed. The
  // second move below doesn't ask and gets the 204.
  r.header.set("Accept", "application/json");
  auto w = edit(std::move(r), "a.txt");
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_NE(w.body.find("\"name\":\"b 2.txt\""), std::string::npos) << w.body;
  EXPECT_EQ(slurp(folder + "/b 2.txt"), "a\n");
  EXPECT_EQ(slurp(folder + "/B.TXT"), "b\n");
  auto events = logSince(id, before);
  ASSERT_FALSE(events.events.empty());
  std::string moved;
  for (const auto& e : events.events)
    if (e.msg->find("\"moved\"") != std::string::npos) moved = *e.msg;
  EXPECT_NE(moved.find("\"from\":\"a.txt\""), std::string::npos) << moved;
  EXPECT_NE(moved.find("\"to\":\"b 2.txt\""), std::string::npos) << moved;
  // Only the case changes: the entry itself is no clash.
  auto again = edit(makeRequest("MOVE", "/k/" + id + "/b 2.txt", "B 2.txt"), "b 2.txt");
  EXPECT_EQ(again.code, 204);
  EXPECT_TRUE(fs::exists(folder + "/B 2.txt"));
}

TEST_F(TreeEditTest, AFolderBesideOneOfAnotherCase) {
  fs::create_directories(folder + "/Docs");
  auto r = makeRequest("PUT", "/k/" + id + "/docs/");
  // In HTTP this header asks that nothing be there yet. The clash with Docs still leads to no
  // refusal: the folder is made under the next free name.
  r.header.set("If-None-Match", "*");
  auto w = edit(std::move(r), "docs", true);
  EXPECT_EQ(w.code, 204) << w.body;
  EXPECT_TRUE(fs::is_directory(folder + "/docs 2"));
}

TEST_F(TreeEditTest, NoRoomIsRefusedBeforeTheBodyIsRead) {
  testing::ScopedEnv env;
  env.set("TORVANE_STORAGE_LIMIT", "1");
  auto r = makeRequest("PUT", "/k/" + id + "/a.txt");
  // The test keeps its own pointer to the body, because the request is moved into edit() and the
  // flag is looked at afterwards.
  auto body = std::make_shared<Untouched>();
  r.body = body;
  auto w = edit(std::move(r), "a.txt");
  EXPECT_EQ(w.code, 402);
  EXPECT_EQ(w.body, "storage limit reached\n");
  EXPECT_FALSE(body->touched);
  EXPECT_FALSE(fs::exists(folder + "/a.txt"));
}

TEST_F(TreeEditTest, ABodyOverTheRoomLeftWritesNothing) {
  spit(folder + "/a.txt", "old\n");
  testing::ScopedEnv env;
  // Counted after a.txt is in place, so the limit set next leaves 10 bytes of room and the body of
  // 11 is one byte too long.
  int64_t used = storageUsed("ann");
  env.set("TORVANE_STORAGE_LIMIT", std::to_string(used + 10));
  auto w = edit(makeRequest("PUT", "/k/" + id + "/a.txt", std::string(11, 'x')), "a.txt");
  EXPECT_EQ(w.code, 402) << w.body;
  // The old bytes must survive whole: a body that fails partway through may not cut or replace the
  // file.
  EXPECT_EQ(slurp(folder + "/a.txt"), "old\n");
  // What was read is charged until the use is counted again, so the next write gets room of its own.
  env.set("TORVANE_STORAGE_LIMIT", std::to_string(used + 100));
  // Even with the 11 refused bytes still charged, 11 + 10 = 21 fits in the 100 bytes of room.
  auto fits = edit(makeRequest("PUT", "/k/" + id + "/a.txt", std::string(10, 'y')), "a.txt");
  EXPECT_EQ(fits.code, 204) << fits.body;
  EXPECT_EQ(slurp(folder + "/a.txt"), std::string(10, 'y'));
}

TEST_F(TreeEditTest, AnAgentWritesOnlyOverWhatItRead) {
  spit(folder + "/a.txt", "first\n");
  // Sends the same Agent header as the probe below, so that the write is matched with what that
  // reader was noted to have read.
  auto agentPut = [&](const std::string& bytes) {
    auto r = makeRequest("PUT", "/k/" + id + "/a.txt", bytes);
    r.header.set("Agent", "claude");
    return edit(std::move(r), "a.txt");
  };
  auto probe = makeRequest("GET", "/k/" + id + "/a.txt");
  probe.header.set("Agent", "claude");
  // The key under which a read is remembered, made from the request, the place and the path.
  // readAt then notes the blob id of the bytes seen, as a GET by this agent would leave it.
  std::string reader = readerOf(probe, id, "a.txt");
  ASSERT_FALSE(reader.empty());
  readAt(reader, blobID("first\n"));

  // The file changes without the agent reading it again, so the noted blob id no longer matches
  // what is on disk and the write must get a 409.
  spit(folder + "/a.txt", "a person's words\n");
  auto stale = agentPut("agent's words\n");
  EXPECT_EQ(stale.code, 409);
  EXPECT_EQ(stale.body, "a.txt changed since you read it: read it again\n");
  EXPECT_EQ(slurp(folder + "/a.txt"), "a person's words\n");

  readAt(reader, blobID("a person's words\n"));
  EXPECT_EQ(agentPut("one\n").code, 204);
  EXPECT_EQ(agentPut("two\n").code, 204);  // its own write counts as read
  EXPECT_EQ(slurp(folder + "/a.txt"), "two\n");

  // An agent that never read the file writes without the comparison.
  auto r = makeRequest("PUT", "/k/" + id + "/b.txt", "new\n");
  r.header.set("Agent", "other");
  EXPECT_EQ(edit(std::move(r), "b.txt").code, 204);
}

// The body decides what a folder PUT does here: an id makes an empty place with that id, while
// "@ann/site" copies that place under the new name.
TEST_F(TreeEditTest, InAnAccountSpaceAFolderPutMakesOrCopiesAPlace) {
  AccountStore space("ann", "ann");
  auto make = edit(makeRequest("PUT", "/k/@ann/fresh/", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "fresh", true, &space);
  EXPECT_EQ(make.code, 204) << make.body;
  EXPECT_EQ(idByLoc("ann", "fresh").value_or(""), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  made.push_back("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

  // The file is written but not committed by this test, and the copy must hold it all the same.
  spit(folder + "/index.html", "<p>hi</p>");
  auto copy = edit(makeRequest("PUT", "/k/@ann/again/", "@ann/site"), "again", true, &space);
  EXPECT_EQ(copy.code, 204) << copy.body;
  EXPECT_EQ(slurp(placeDir("ann", "again") + "/index.html"), "<p>hi</p>");
  // The copy's id wasn't chosen here, so it has to be looked up by owner and name.
  if (auto copyID = idByLoc("ann", "again")) made.push_back(*copyID);

  // A copy into a place's folder store, or under a name with "/", is no copy.
  EXPECT_EQ(edit(makeRequest("PUT", "/k/" + id + "/x/", "@ann/site"), "x", true).code, 404);
  EXPECT_EQ(edit(makeRequest("PUT", "/k/@ann/a/b/", "@ann/site"), "a/b", true, &space).code, 404);
}

}  // namespace
}  // namespace torvane
