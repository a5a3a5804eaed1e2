/*
 * Pins the JSON that rows, a Self and whole listings turn into, and checks that decoding this JSON
 * brings the values back. Expected strings are compared whole, so key order, left-out empty fields
 * and escapes are all fixed here. fullRow and kFullRow are a pair that serves both the encoding
 * and the decoding test, so a new row field belongs in both, at its place in the order. The last
 * part derives a minimal store from Shut and checks what the inherited methods answer.
 */
#include "places/store.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "places/refusals.h"
#include "support/files.h"

namespace torvane {
namespace {

using testing::missing;

TEST(RowJSON, Fixtures) {
  Row folder;
  folder.name = "docs";
  folder.dir = true;

  Row file;
  file.name = "run.sh";
  file.size = 5;
  file.exec = true;
  file.id = "17a2b3c4d5e6f708-5";
  file.link = "/etc/passwd";  // a link's target never reaches the wire

  Row empty;  // even a zero row says its name, dir and size

  Row odd;
  odd.name = "<b>&\xe2\x80\xa8.md";

  Row raw;  // bytes that are not UTF-8, as another program may leave on disk
  // The byte ff can't occur in UTF-8, so the wire name gets U+FFFD in its place and an href
  // appears with the true bytes: % becomes %25, ff %FF, the space %20 and # %23.
  raw.name = "50%\xff #.md";

  struct Case {
    const char* what;
    Row row;
    const char* wire;
  } cases[] = {
      {"folder", folder, R"({"name":"docs","dir":true,"size":0})"},
      {"file", file, R"({"name":"run.sh","dir":false,"size":5,"exec":true,"id":"17a2b3c4d5e6f708-5"})"},
      {"zero", empty, R"({"name":"","dir":false,"size":0})"},
      {"escaped", odd, R"({"name":"\u003cb\u003e\u0026\u2028.md","dir":false,"size":0})"},
      {"not UTF-8", raw, R"({"name":"50%\ufffd #.md","href":"50%25%FF%20%23.md","dir":false,"size":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toWire(rowJSON(c.row)), c.wire) << c.what;
}

// Every field set, so the fixture fixes the whole order.
Row fullRow() {
  Row card;
  card.name = "cover.png";
  card.size = 9;
  Row view;
  view.name = "md.js";
  view.id = "1-2";
  Row branch;
  branch.name = "draft";
  branch.key = "ann/notes@draft";
  branch.local = true;
  branch.head = "abc";
  Row kid;
  kid.name = "p1";
  kid.offset = 3;
  kid.text = "hi";

  Row r;
  r.name = "notes";
  r.key = "ann/notes";
  r.owner = "ann";
  r.dir = true;
  r.size = 0;
  r.exec = true;
  // Set although kFullRow has no key for it: the link has to be dropped when encoding, and the
  // decoding test finds it empty again.
  r.link = "elsewhere";
  r.id = "0f5d2a44";
  r.url = "/k/ann/notes/";
  r.branch = "main";
  r.head = "deadbeef";
  r.local = true;
  // Its wire key is "backstage", not the member's name.
  r.back = true;
  r.role = "edit";
  r.live = "notes.example";
  r.disk = "/home/ann/Torvane/ann/notes";
  r.cover = {card};
  r.view = std::make_shared<const Row>(view);
  r.members = 3;
  // Held as ordered_json, so sites stays ahead of chats; a plain nlohmann::json would sort the
  // keys and put chats first.
  r.goes = nlohmann::ordered_json::parse(R"({"sites":["notes.example"],"chats":2})");
  HereRow h;
  h.id = "a1b2c3d4e5f6";
  h.who = "bob";
  // The nested here.at comes out flat, as an "at" key beside id and who.
  h.here.at = "a.md";
  r.here = {h};
  r.branches = {branch};
  r.offset = 7;
  r.text = "words";
  r.kids = {kid};
  return r;
}

const char* const kFullRow =
    R"({"name":"notes","key":"ann/notes","owner":"ann","dir":true,"size":0,"exec":true,"id":"0f5d2a44",)"
    R"("url":"/k/ann/notes/","branch":"main","head":"deadbeef","local":true,"backstage":true,"role":"edit",)"
    R"("live":"notes.example","disk":"/home/ann/Torvane/ann/notes",)"
    R"("cover":[{"name":"cover.png","dir":false,"size":9}],"view":{"name":"md.js","dir":false,"size":0,"id":"1-2"},)"
    R"("members":3,"goes":{"sites":["notes.example"],"chats":2},"here":[{"id":"a1b2c3d4e5f6","who":"bob","at":"a.md"}],)"
    R"("branches":[{"name":"draft","key":"ann/notes@draft","dir":false,"size":0,"head":"abc","local":true}],)"
    R"("offset":7,"text":"words","kids":[{"name":"p1","dir":false,"size":0,"offset":3,"text":"hi"}]})";

TEST(RowJSON, EveryFieldInItsOrder) { EXPECT_EQ(toWire(rowJSON(fullRow())), kFullRow); }

TEST(RowJSON, DecodesWhatItWrites) {
  // A plain nlohmann::json sorts its keys, so the order in kFullRow is lost at this parse. The
  // equal text below means that the way through rowFrom and rowJSON puts it back.
  Row back = rowFrom(nlohmann::json::parse(kFullRow));
  EXPECT_EQ(back.link, "");
  EXPECT_EQ(toWire(rowJSON(back)), std::string(kFullRow));
  // Fields of the wrong type stay empty instead of failing the whole row.
  Row odd = rowFrom(nlohmann::json::parse(R"({"name":7,"dir":"yes","size":"5","members":2})"));
  EXPECT_EQ(toWire(rowJSON(odd)), R"({"name":"","dir":false,"size":0,"members":2})");
  // A name that is not UTF-8 comes back with its own bytes, from its href.
  Row raw = rowFrom(nlohmann::json::parse(R"({"name":"d\ufffd","href":"d%C3","dir":true,"cover":[)"
                                          R"({"name":"d\ufffd/x\ufffd.md","href":"d%C3/x%FE.md"}]})"));
  // d%C3 decodes to the bytes 64 c3. The name alone could not give them, since U+FFFD no longer
  // tells which byte it replaced.
  EXPECT_EQ(raw.name, "d\xc3");
  ASSERT_EQ(raw.cover.size(), 1u);
  EXPECT_EQ(raw.cover[0].name, "d\xc3/x\xfe.md");
  // Neither object came in with a size, yet both go out with "size":0, because a row writes that
  // key even when nothing set it.
  EXPECT_EQ(toWire(rowJSON(raw)), R"({"name":"d\ufffd","href":"d%C3","dir":true,"size":0,"cover":[)"
                                  R"({"name":"d\ufffd/x\ufffd.md","href":"d%C3/x%FE.md","dir":false,"size":0}]})");
}

TEST(SelfJSON, Fixtures) {
  Self none;
  Self me;
  // A default Personal is enough to bring out the me key and both storage numbers, while its empty
  // strings are left out.
  me.me = Personal{};
  Self place;
  place.key = "ann/notes@main";
  place.owner = "ann";
  place.name = "notes";
  place.id = "0f5d2a44";
  place.role = "own";
  place.branch = "main";
  Row main;
  main.name = "main";
  main.key = "ann/notes@main";
  place.branches = {main};
  // Zero differs from unset: the account case below never sets members, and its JSON has no such
  // key.
  place.members = 0;  // a count, written even when 0
  Self account;
  account.key = "ann";
  account.owner = "ann";
  account.account = true;
  account.disk = "/d";
  account.upstream = "https://x/ann/notes.git";
  account.shared = {"bob", "cat"};
  account.mail = "notes@ann.example";
  account.me = Personal{"ann", "Ann A", "ann@example.com", "ann", 10, 20};
  HereRow h;
  h.id = "00aa";
  account.here = {h};

  struct Case {
    const char* what;
    Self self;
    const char* wire;
  } cases[] = {
      {"empty", none, "{}"},
      {"storage always", me, R"({"me":{"storage":{"used":0,"limit":0}}})"},
      {"place", place,
       R"({"key":"ann/notes@main","owner":"ann","name":"notes","id":"0f5d2a44","role":"own","branch":"main",)"
       R"("branches":[{"name":"main","key":"ann/notes@main","dir":false,"size":0}],"members":0})"},
      {"account", account,
       R"({"key":"ann","owner":"ann","account":true,"disk":"/d","upstream":"https://x/ann/notes.git",)"
       R"("shared":["bob","cat"],"mail":"notes@ann.example","me":{"username":"ann","name":"Ann A",)"
       R"("email":"ann@example.com","place":"ann","storage":{"used":10,"limit":20}},"here":[{"id":"00aa"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toWire(selfJSON(c.self)), c.wire) << c.what;
    // Encoding what was decoded must give the same text, so a field that selfFrom missed would
    // show up as a missing key.
    EXPECT_EQ(toWire(selfJSON(selfFrom(nlohmann::json::parse(c.wire)))), c.wire) << c.what << " decoded";
  }
}

TEST(ContentsJSON, SelfKeysThenRows) {
  Contents<Row> c;
  c.self.key = "ann/notes@main";
  c.self.role = "view";
  Row a;
  a.name = "a.md";
  a.size = 1;
  c.rows = {a};
  // wireLine ends the JSON with a newline; toWire gives the JSON alone.
  EXPECT_EQ(wireLine(contentsJSON(c)),
            R"({"key":"ann/notes@main","role":"view","rows":[{"name":"a.md","dir":false,"size":1}]})"
            "\n");
  // An empty listing is an empty list, not a missing one.
  EXPECT_EQ(toWire(contentsJSON(Contents<Row>{})), R"({"rows":[]})");
  // Rows of any value: node rows, chat records.
  Contents<nlohmann::ordered_json> any;
  any.rows = {nlohmann::ordered_json::parse(R"({"z":1,"a":2})")};
  EXPECT_EQ(toWire(contentsJSON(any)), R"({"rows":[{"z":1,"a":2}]})");
  // And back from the disk, as the machine keeps an account's listing.
  auto back = nlohmann::json::parse(toWire(contentsJSON(c))).get<Contents<Row>>();
  EXPECT_EQ(back.self.key, "ann/notes@main");
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0].name, "a.md");
}

// A kind that says only what every kind must say itself.
class Bare : public Shut {
 public:
  Inner inner(const std::string& p) override { return {nullptr, p, false}; }
  Result<std::vector<Row>> list(const std::string&) override { return Error(noSuchPath); }
  Self self() override { return {}; }
};

TEST(Shut, RefusesEveryWrite) {
  Bare s;
  // The ASSERTs return from this lambda only, so after one write fails the check the test still
  // goes on to the next.
  auto notFound = [](const Err& e, const char* what) {
    ASSERT_TRUE(e.has_value()) << what;
    ASSERT_TRUE(e->refusal().has_value()) << what;
    EXPECT_EQ(e->refusal()->code, 404) << what;
    EXPECT_EQ(e->refusal()->words, "no such path") << what;
  };
  StringBody body("x");
  notFound(s.put("a", body), "put");
  notFound(s.makePlace("a", ""), "makePlace");
  notFound(s.remove("a"), "delete");
  notFound(s.move("a", "b"), "move");
  notFound(s.mkdir("a"), "mkdir");
  auto g = s.git({"status"});
  // git answers with a Result instead of an Err, so the failure is established first and its error
  // then taken out for notFound.
  ASSERT_FALSE(g.ok());
  notFound(g.error(), "git");
  EXPECT_FALSE(s.isFile("a"));
  EXPECT_TRUE(missing(s.read("a")));
  EXPECT_TRUE(missing(s.open("a")));
  RoomLeft room = s.room();
  EXPECT_FALSE(room.limited);
  // Without a limit even 2^50 bytes fit. The cast to int64_t comes before the shift, which would
  // overflow a 32-bit int.
  EXPECT_TRUE(room.fits(int64_t(1) << 50));
}

}  // namespace
}  // namespace torvane
