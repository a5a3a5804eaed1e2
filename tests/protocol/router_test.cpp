/*
 * Sends requests built in memory through servePlace to fake places that log which operation was
 * called, and judges each one by status, headers, body and that log. The fake places keep their
 * files in real folders under a temporary directory, so edits, moves and refusals are also checked
 * by reading the disk afterwards. The fixture holds one outer place with one inner place, and a
 * test changes the outer place's level, root or location before serving to reach another branch.
 * The tests at the end need no place: they check where a doctype ends, how a guard is put into
 * HTML pages, and how the page's ETag is changed and changed back.
 */
#include "protocol/router.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "accounts/post_limit.h"
#include "base/app_files.h"
#include "cloud/tables.h"
#include "live/events.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/place_repos.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/tables.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

// A place that says which of its operations the router asked to answer.
class FakePlace : public Place {
 public:
  // The log is borrowed, not owned, so it must outlive the place.
  FakePlace(std::string name, std::string root, int level, std::vector<std::string>* log)
      : name(std::move(name)), root(std::move(root)), level(level), log(log) {}

  std::string name, root;
  int level;
  // Shared by the outer and inner place. The name that note() puts in front tells which of the two
  // was asked.
  std::vector<std::string>* log;
  // Tests overwrite this to change what the router takes the place for; an empty second part
  // stands for an account's space.
  PlaceLoc loc{"ann", "site"};
  std::string body;  // the request body an inner place was handed
  std::shared_ptr<FakePlace> inner;

  void note(const std::string& what) { log->push_back(name + ":" + what); }

  std::string ID() override { return "id-" + name; }
  // Logs but writes no response, so a request that ends here leaves the recorder's status at 0.
  // events, seek and serveBackstage write a body, and their cases expect 200.
  void answer(ResponseWriter& w, Request& r, const std::string& path) override { note("answer " + path); }
  std::vector<ChatMeta> chats() override { return {}; }
  // Knows a single name, and only while inner is set. The inner place has no inner of its own, so
  // entering stops after one level.
  PlaceFound enter(const std::string& n) override {
    if (n != "inner" || !inner) return {};
    return {inner, true};
  }
  void events(ResponseWriter& w, Request& r, const std::string& session) override {
    note("events " + session);
    w.write("stream");
  }
  // The path is ignored: one number decides for the whole place. Level 4 allows requests for 0 to
  // 4, level 2 refuses 3 and 4.
  bool may(const std::string& path, int l) override { return l <= level; }
  void seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) override {
    note("seek " + at + " " + rest);
    w.write("sought");
  }
  void serveBackstage(ResponseWriter& w, Request& r, const std::string& path) override {
    note("backstage " + path);
    w.write("backstage");
  }
  // Builds a new store from the current root on each call, so a test that reassigns root gets the
  // new folder with the next request.
  std::shared_ptr<Store> store() override { return std::make_shared<DiskStore>(root, ID(), "ann"); }
  std::pair<PlaceLoc, std::string> where() override { return {loc, root}; }
  std::string who() override { return "ann"; }
};

class RouterTest : public ::testing::Test {
 protected:
  // The two folders lie side by side and site holds no folder named inner. A path such as
  // inner/b.txt can therefore be found only by entering the inner place, not by reading on in the
  // outer one's files.
  void SetUp() override {
    testing::startTables(dir.path());
    testing::spit(dir.path() + "/site/a.txt", "hello\n");
    testing::spit(dir.path() + "/inner/b.txt", "inner\n");
    outer = std::make_shared<FakePlace>("outer", dir.path() + "/site", 4, &log);
    outer->inner = std::make_shared<FakePlace>("inner", dir.path() + "/inner", 4, &log);
  }

  // Takes the request by value because it fills in the key that a route match would have supplied.
  // The rest of the path is passed separately and not cut from the URL, so a test has to keep the
  // two in step.
  Recorder serve(Request r, const std::string& rest, const std::string& key = "k.x") {
    r.pathValues["key"] = key;
    Recorder w;
    servePlace(w, r, outer, rest);
    return w;
  }

  // Members are destroyed in reverse order: the places go first, then the log they point to, then
  // the folder.
  testing::TempDir dir;
  std::vector<std::string> log;
  std::shared_ptr<FakePlace> outer;
};

TEST_F(RouterTest, TheFirstStepThatAnswersEndsTheRequest) {
  struct Case {
    std::string method, url, rest, body, accept;
    int status;
    std::string logged;  // "" when no place operation answered
  };
  // The Accept header alone decides some rows: .zull/here/s1 is a stream for an event-stream
  // request and a 404 without it. A doubled slash before @bob still seeks bob, while a lone slash
  // or a ".." step is a 400. GIT~1, the short name Windows can give .git, is refused like .git
  // itself.
  std::vector<Case> cases = {
      {"GET", "/k.x/@ann/@bob/x", "@bob/x", "", "", 200, "outer:seek bob x"},
      {"GET", "/k.x/@ann/@", "@", "", "", 200, "outer:seek  "},
      {"GET", "/k.x/@ann//@bob/", "/@bob/", "", "", 200, "outer:seek bob "},
      {"GET", "/k.x/@ann/inner", "inner", "", "text/event-stream", 200, "inner:events "},
      {"GET", "/k.x/@ann/inner/", "inner/", "", "text/event-stream", 200, "inner:events "},
      {"GET", "/k.x/@ann/", "", "", "text/event-stream", 200, "outer:events "},
      {"GET", "/k.x/@ann/.people/bob", ".people/bob", "", "", 200, "outer:backstage .people/bob"},
      {"GET", "/k.x/@ann/.zull/here/s1", ".zull/here/s1", "", "text/event-stream", 200, "outer:events s1"},
      {"GET", "/k.x/@ann/.zull/here/s1", ".zull/here/s1", "", "", 404, ""},
      {"POST", "/k.x/@ann/.zull/here", ".zull/here", "", "", 405, ""},
      {"GET", "/k.x/@ann/.zull/here", ".zull/here", "", "", 200, ""},
      {"GET", "/k.x/@ann//", "/", "", "", 400, ""},
      {"GET", "/k.x/@ann/a/../b", "a/../b", "", "", 400, ""},
      {"GET", "/k.x/@ann/.git/config", ".git/config", "", "", 404, ""},
      {"GET", "/k.x/@ann/x/GIT~1/y", "x/GIT~1/y", "", "", 404, ""},
      {"GET", "/k.x/@ann/@log", "@log", "", "", 200, ""},
      {"BREW", "/k.x/@ann/a.txt", "a.txt", "", "", 405, ""},
      {"POST", "/k.x/@ann/inner", "inner", "", "", 405, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    auto r = makeRequest(c.method, c.url, c.body);
    // Left unset for an empty string, so those rows test a request with no Accept header, not one
    // with an empty value.
    if (!c.accept.empty()) r.header.set("Accept", c.accept);
    auto w = serve(std::move(r), c.rest);
    // Names the row from c, because r has been moved from by now.
    SCOPED_TRACE(c.method + " " + c.rest);
    EXPECT_EQ(w.code, c.status) << w.body;
    EXPECT_EQ(log.empty() ? "" : log.front(), c.logged);
    // front() shows the first operation; this makes sure no second one was asked after it.
    EXPECT_LE(log.size(), 1u);
  }
}

TEST_F(RouterTest, EveryAnswerFromTheHeadersStepOnCarriesThem) {
  // A refused path is used on purpose: its 404 must carry the headers too, which shows they are
  // set before the path is judged.
  auto w = serve(makeRequest("GET", "/k.x/@ann/.git"), ".git");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.get("Vary"), "Sec-Fetch-Dest, Sec-Fetch-Site");
  EXPECT_EQ(w.headers.get("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups allow-downloads");
  // Another account's space is answered there, before these headers.
  auto seek = serve(makeRequest("GET", "/k.x/@ann/@bob/x"), "@bob/x");
  EXPECT_EQ(seek.headers.get("Vary"), "");
}

TEST_F(RouterTest, AFileIsServedAndAMissingOneIsNot) {
  auto w = serve(makeRequest("GET", "/k.x/@ann/a.txt"), "a.txt");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "hello\n");
  EXPECT_FALSE(w.headers.get("ETag").empty());
  // The file exists only in the inner place's folder, so this body proves that the rest of the
  // path was handed on without "inner/".
  auto inner = serve(makeRequest("GET", "/k.x/@ann/inner/b.txt"), "inner/b.txt");
  EXPECT_EQ(inner.body, "inner\n");
  EXPECT_EQ(serve(makeRequest("GET", "/k.x/@ann/nope.txt"), "nope.txt").code, 404);
}

TEST_F(RouterTest, LevelsGateReadsStreamsAndEdits) {
  // Level 0 can't even read, and the answer is 404, the same as for a file that doesn't exist.
  outer->level = 0;
  EXPECT_EQ(serve(makeRequest("GET", "/k.x/@ann/a.txt"), "a.txt").code, 404);
  auto live = makeRequest("GET", "/k.x/@ann/");
  live.header.set("Accept", "text/event-stream");
  EXPECT_EQ(serve(std::move(live), "").code, 404);
  // Level 2 is not enough to edit. The refusal is a 404 again, and the file is read back to show
  // that nothing was written before the check.
  outer->level = 2;
  auto put = serve(makeRequest("PUT", "/k.x/@ann/a.txt", "changed"), "a.txt");
  EXPECT_EQ(put.code, 404);
  EXPECT_EQ(testing::slurp(dir.path() + "/site/a.txt"), "hello\n");
  // Nobody writes ".zull" paths: they are what happened.
  outer->level = 4;
  auto zull = serve(makeRequest("PUT", "/k.x/@ann/.zull/x", "x"), ".zull/x");
  EXPECT_EQ(zull.code, 405);
  EXPECT_EQ(zull.body, ".zull is what happened: it's written by doing\n");
}

TEST_F(RouterTest, AShownKeyReadsPlainPathsAndPostsOnly) {
  struct Case {
    std::string method, rest;
    int status;
  };
  // The place stays at level 4 throughout, so each refusal comes from the key. With k.x, @log
  // answers 200 in the table further up; here it is 404. The POST gets 405 because a.txt is
  // neither a sheet nor runnable.
  for (const auto& c : std::vector<Case>{{"GET", "a.txt", 200},
                                         {"GET", ".people", 404},
                                         {"GET", "@log", 404},
                                         {"PUT", "a.txt", 404},
                                         {"DELETE", "a.txt", 404},
                                         {"POST", "a.txt", 405}}) {
    auto w = serve(makeRequest(c.method, "/k~x/@ann/" + c.rest, "x"), c.rest, "k~x");
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.rest;
  }
  // Read after the loop, so it covers both the PUT and the DELETE.
  EXPECT_EQ(testing::slurp(dir.path() + "/site/a.txt"), "hello\n");
}

TEST_F(RouterTest, APostReachesASheetOrARunnableFileAsTheCallerMay) {
  // The limiter is shared beyond this fixture, and every post in the loop comes from one address.
  // Clearing it keeps earlier posts from counting against these.
  postLimiter().clear();
  // A place's folder, deeper than an account's space.
  std::string site = dir.path() + "/ann/posts";
  outer->root = site;
  testing::spit(site + "/go.sh", "#!/bin/sh\n");
  ::chmod((site + "/go.sh").c_str(), 0755);
  struct Case {
    int level;
    std::string key, rest;
    int status;
    std::string logged;
  };
  // Level 4 may add to a sheet, which is created on the first post and answered with a redirect.
  // Level 1 may run go.sh but not add to a sheet (405), and level 0 gets 404 for both. The shown
  // key is refused at level 4 too. Status 0 means the request reached answer(), which writes
  // nothing.
  for (const auto& c : std::vector<Case>{{4, "k.x", "list.csv", 303, ""},
                                         {4, "k~x", "shown.csv", 405, ""},
                                         {1, "k.x", "seen.csv", 405, ""},
                                         {0, "k.x", "hidden.csv", 404, ""},
                                         {1, "k.x", "go.sh", 0, "outer:answer go.sh"},
                                         {0, "k.x", "go.sh", 404, ""}}) {
    log.clear();
    outer->level = c.level;
    auto r = makeRequest("POST", "/" + c.key + "/@ann/" + c.rest, "a=1");
    r.remoteAddr = "10.9.0.1:1";
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    auto w = serve(std::move(r), c.rest, c.key);
    SCOPED_TRACE(c.key + " " + c.rest);
    EXPECT_EQ(w.code, c.status) << w.body;
    EXPECT_EQ(log.empty() ? "" : log.front(), c.logged);
  }
  // rfind with position 0 can match only at the very start, so this is a prefix test. The field
  // a=1 gives the column "a" after "when"; the row below is not compared.
  EXPECT_EQ(testing::slurp(site + "/list.csv").rfind("when,a\n", 0), 0u);
  for (std::string refused : {"shown.csv", "seen.csv", "hidden.csv"})
    EXPECT_FALSE(std::filesystem::exists(site + "/" + refused)) << refused;
  // An account's space takes no posts.
  outer->root = dir.path() + "/site";
  outer->level = 4;
  auto r = makeRequest("POST", "/k.x/@ann/list.csv", "a=1");
  // The same file name was accepted in the deeper folder above. Here the root is a single folder
  // below the temporary directory, and the post ends in 405 with no file made.
  EXPECT_EQ(serve(std::move(r), "list.csv").code, 405);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/site/list.csv"));
}

TEST_F(RouterTest, AMoveIntoAnInnerPlaceStaysInside) {
  // The destination loses the inner place's name; one outside it is refused.
  auto inside = serve(makeRequest("MOVE", "/k.x/@ann/inner/b.txt", "/inner/c.txt/"), "inner/b.txt");
  EXPECT_EQ(inside.code, 204) << inside.body;
  EXPECT_TRUE(testing::slurp(dir.path() + "/inner/c.txt") == "inner\n");
  // Starts from the c.txt that the first move made, so the two moves can't be swapped.
  auto outside = serve(makeRequest("MOVE", "/k.x/@ann/inner/c.txt", "site/c.txt"), "inner/c.txt");
  EXPECT_EQ(outside.code, 409);
  EXPECT_EQ(outside.body, "could not move\n");
  EXPECT_EQ(testing::slurp(dir.path() + "/inner/c.txt"), "inner\n");
}

TEST_F(RouterTest, DeletingAPlaceInASpaceWaitsForTheTypedName) {
  // With the second part empty, outer counts as a space and a.txt is taken for a place in it,
  // which a plain DELETE must not remove.
  outer->loc = PlaceLoc{"ann", ""};
  auto w = serve(makeRequest("DELETE", "/k.x/@ann/a.txt"), "a.txt");
  // 202 says that the request was taken but not carried out; the file is read at the end to prove
  // it is still there.
  EXPECT_EQ(w.code, 202);
  // The message is matched in two pieces, and what stands between them is left open.
  EXPECT_NE(w.body.find("only a person deletes "), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("/a.txt: zull is asking them to type its name"), std::string::npos) << w.body;
  EXPECT_EQ(testing::slurp(dir.path() + "/site/a.txt"), "hello\n");
}

TEST(AfterDoctype, FindsTheEndOfTheDoctypeInTheFirst512Bytes) {
  struct Case {
    std::string page;
    size_t at;
  };
  // 600 blanks push the doctype past the 512 bytes that are searched.
  std::string far(600, ' ');
  // The result is the offset just after the ">": "<!DOCTYPE html>" is 15 characters long, and two
  // leading blanks plus one before the ">" make it 18. 0 means there is nowhere to go after: no
  // doctype, one that is never closed, one too far in, or an empty page.
  for (const auto& c : std::vector<Case>{{"<!DOCTYPE html><p>x", 15},
                                         {"  <!doctype html >x", 18},
                                         {"<p>no doctype</p>", 0},
                                         {"<!doctype html", 0},
                                         {far + "<!doctype html>", 0},
                                         {"", 0}})
    EXPECT_EQ(afterDoctype(c.page), c.at) << c.page.substr(0, 40);
}

TEST(HushedPage, PutsTheGuardIntoPagesOnly) {
  ASSERT_FALSE(makeTables());
  ASSERT_EQ(hushID().size(), 13u);
  {
    Recorder inner;
    HushedPage w(inner);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Length", "22");
    w.header().set("ETag", "\"abc\"");
    w.writeHeader(200);
    // write returns an Err that is empty on success, hence ASSERT_FALSE.
    ASSERT_FALSE(w.write("<!doctype html><p>x</p>"));
    ASSERT_FALSE(w.write("<p>more</p>"));
    // The guard goes in once, right after the doctype, and the second write passes as it is.
    EXPECT_EQ(inner.body, "<!doctype html>" + pageGuard() + "<p>x</p><p>more</p>");
    // The id is added inside the quotes, so the guarded page has a tag of its own. Content-Length
    // is dropped because the guard makes the body longer than the length that was set.
    EXPECT_EQ(inner.headers.get("ETag"), "\"abc" + hushID() + "\"");
    EXPECT_EQ(inner.headers.get("Content-Length"), "");
  }
  // Each pair fails one condition: the first is HTML but not a 200, the second a 200 but not HTML.
  for (auto [code, type] : std::vector<std::pair<int, std::string>>{{404, "text/html"}, {200, "text/plain"}}) {
    Recorder inner;
    HushedPage w(inner);
    w.header().set("Content-Type", type);
    w.writeHeader(code);
    w.write("<p>x</p>");
    EXPECT_EQ(inner.body, "<p>x</p>") << code << " " << type;
  }
  // Without an explicit status the bytes pass unchanged.
  Recorder inner;
  HushedPage w(inner);
  w.header().set("Content-Type", "text/html");
  w.write("<p>x</p>");
  EXPECT_EQ(inner.body, "<p>x</p>");
}

// Undoes the ETag change made by HushedPage. The id is cut off so that the tag can match the
// file's own again. A tag without it belongs to a copy that has no guard, and the header is
// removed so that a 304 can't keep that copy in use.
TEST(Hushing, OnlyATagWithTheGuardsIdSurvives) {
  ASSERT_FALSE(makeTables());
  auto r = makeRequest("GET", "/x");
  r.header.set("If-None-Match", "\"abc" + hushID() + "\"");
  hushing(r);
  EXPECT_EQ(r.header.get("If-None-Match"), "\"abc\"");
  auto plain = makeRequest("GET", "/x");
  plain.header.set("If-None-Match", "\"abc\"");
  hushing(plain);
  // has() tells a removed header from one that was merely emptied.
  EXPECT_FALSE(plain.header.has("If-None-Match"));
}

}  // namespace
}  // namespace torvane
