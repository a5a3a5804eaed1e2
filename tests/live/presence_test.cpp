/*
 * Checks who is listed as present under a key and what is told about them. A row needs an open
 * stream with a session; setHere adds a record to it, and here or a presence notice on another
 * subscriber's channel shows the result. Decoding and writing a record are tested on their own, as
 * is the relay that passes records on. This state is shared by the whole process, so streams are
 * left again and the relay is reset.
 */
#include "live/presence.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/hashes.h"
#include "live/events.h"
#include "support/events.h"

namespace torvane {
namespace {

using testing::drain;

// The second argument counts bytes of the SHA-256 digest, two hex digits each: 6 gives 12
// characters. Asking for 40 gives the whole 32-byte digest, 64 characters.
TEST(Presence, ShortHash) {
  EXPECT_EQ(shortHash("abc", 6), "ba7816bf8f01");
  EXPECT_EQ(shortHash("abc", 40).size(), 64u);
}

// Four streams make two rows: the second "tab-one" adds none, and a stream without a session has
// none. Row ids are hashes of the sessions, so their order does not follow the names and they are
// compared as a set.
TEST(Presence, OneRowPerSessionSortedById) {
  const std::string key = "here-rows";
  Joined tab1 = join(key, "ann", "tab-one"), tab2 = join(key, "ann", "tab-two");
  Joined again = join(key, "ann", "tab-one"), anonymous = join(key, "", "");
  auto rows = here(key);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].id, rows[1].id);
  std::set<std::string> ids{rows[0].id, rows[1].id};
  EXPECT_EQ(ids, (std::set<std::string>{shortHash("tab-one", 6), shortHash("tab-two", 6)}));
  EXPECT_EQ(rows[0].who, "ann");
  for (Joined* j : {&tab1, &tab2, &again, &anonymous}) j->leave();
  EXPECT_TRUE(here(key).empty());
}

TEST(Presence, RecordsShowOnlyWithALiveStreamAndStayWhileOneIsOpen) {
  const std::string key = "here-records";
  // The record is set before any stream exists. It stays hidden but is kept, and shows once the
  // session joins.
  setHere("", key, "s1", R"({"at":"notes/a.md","hover":"p[2]","fx":0.25})");
  EXPECT_TRUE(here(key).empty());  // no stream yet
  Joined first = join(key, "ann", "s1");
  Joined second = join(key, "ann", "s1");
  auto rows = here(key);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(toWire(rowJSON(rows[0])), "{\"id\":\"" + shortHash("s1", 6) +
                                          "\",\"who\":\"ann\",\"at\":\"notes/a.md\",\"hover\":\"p[2]\",\"fx\":0.25}");
  first.leave();
  ASSERT_EQ(here(key).size(), 1u);
  EXPECT_EQ(here(key)[0].here.at, "notes/a.md");  // the other stream of the session keeps it
  second.leave();
  Joined back = join(key, "ann", "s1");
  ASSERT_EQ(here(key).size(), 1u);
  EXPECT_EQ(here(key)[0].here.at, "");  // the last leave removed the record
  back.leave();
}

TEST(Presence, HoverAbsentOrEmptyAndFieldOrder) {
  struct Case {
    std::string in, out;
  };
  // An empty hover is written back while a null or absent one is left out, so the two stay
  // distinct. For sel and fx, empty and zero count as absent. A field of the wrong type is dropped
  // alone: "at":5 goes, the chat stays. Output order is fixed, whatever the order of the input.
  const std::vector<Case> cases = {
      {R"({"at":"a"})", R"({"at":"a"})"},
      {R"({"at":"a","hover":""})", R"({"at":"a","hover":""})"},
      {R"({"at":"a","hover":null})", R"({"at":"a"})"},
      {R"({"doing":"reads","fy":1,"fx":0.5,"hover":"h","sel":[{"at":"x"}],"at":"a","chat":"c","agent":"claude"})",
       R"({"agent":"claude","chat":"c","at":"a","sel":[{"at":"x"}],"hover":"h","fx":0.5,"fy":1,"doing":"reads"})"},
      {R"({"sel":[],"fx":0})", R"({})"},
      {"not json", "{}"},
      {R"({"at":5,"chat":"c"})", R"({"chat":"c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toWire(hereJSON(decodeHereAt(c.in))), c.out) << c.in;
}

// What other viewers get of a selection is a list of points with their own fields; anything else is no selection.
TEST(Presence, ASelectionIsAListOfPoints) {
  struct Case {
    std::string in, out;
  };
  // Unknown fields of a point are dropped, as are empty or null ones. A single bad point voids the
  // whole selection, so no half of it is shown, but the rest of the record survives: "at":"x"
  // stays beside a sel that is a plain string.
  const std::vector<Case> cases = {
      {R"({"sel":[{"branch":"b","x":1,"at":"a.md","quote":""}]})", R"({"sel":[{"at":"a.md","branch":"b"}]})"},
      {R"({"sel":[{"after":"z","before":"y","quote":"q","at":"p"}],"at":"p"})",
       R"({"at":"p","sel":[{"at":"p","quote":"q","before":"y","after":"z"}]})"},
      {R"({"sel":[{"at":"a","quote":null},{"at":"b","script":"<x>"}]})", R"({"sel":[{"at":"a"},{"at":"b"}]})"},
      {R"({"sel":"a.md","at":"x"})", R"({"at":"x"})"},
      {R"({"sel":{"at":"a"}})", R"({})"},
      {R"({"sel":[{"at":"a"},"b"]})", R"({})"},
      {R"({"sel":[{"at":"a"},{"at":5}]})", R"({})"},
      {R"({"sel":[[{"at":"a"}]]})", R"({})"},
      {R"({"sel":null,"at":"x"})", R"({"at":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toWire(hereJSON(decodeHereAt(c.in))), c.out) << c.in;
}

TEST(Presence, SettingARecordTellsTheStream) {
  const std::string key = "here-notice";
  Joined watcher = join(key, "bob", "");
  Joined tab = join(key, "ann", "s9");
  // The tab's own join has already told the watcher, so that is cleared before counting notices.
  drain(watcher.ch);
  setHere("", key, "s9", R"({"at":"b.md"})");
  auto got = drain(watcher.ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{\"type\":\"presence\",\"users\":[{\"id\":\"" + shortHash("s9", 6) +
                        "\",\"who\":\"ann\",\"at\":\"b.md\"}]}");
  tab.leave();
  got = drain(watcher.ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{\"type\":\"presence\",\"users\":[]}");
  watcher.leave();
}

TEST(Presence, ASessionsRecordsReachTheServiceInTurnAndOneWaitingIsReplacedByANewerOne) {
  std::mutex mu;
  std::condition_variable moved;
  std::vector<std::string> sent;
  bool held = true;
  // The relay blocks inside its first call until held is cleared. This works because setHere does
  // not wait for the send; if it did, the test would hang here. Waiting on the condition releases
  // the mutex, so the test can look at what was sent meanwhile.
  setHereRelay(HereRelay{nullptr, [&](const std::string& folder, const std::string& session, const std::string& body) {
                           std::unique_lock lock(mu);
                           sent.push_back(folder + " " + session + " " + body);
                           moved.notify_all();
                           moved.wait(lock, [&] { return !held; });
                         }});
  auto sentCount = [&](size_t n) {
    std::unique_lock lock(mu);
    return moved.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  };
  setHere("/f", "here-in-turn", "s1", R"({"at":"one"})");
  // The first record must be on its way before the next two are set, or it could itself be
  // replaced while waiting.
  ASSERT_TRUE(sentCount(1));
  // While the first send is on its way, two more come: only the newer goes after it.
  setHere("/f", "here-in-turn", "s1", R"({"at":"two"})");
  setHere("/f", "here-in-turn", "s1", R"({"at":"three"})");
  {
    std::lock_guard lock(mu);
    held = false;
  }
  moved.notify_all();
  // "three" has to be out before "four" is set, or "four" would take its place.
  ASSERT_TRUE(sentCount(2));
  setHere("/f", "here-in-turn", "s1", R"({"at":"four"})");
  ASSERT_TRUE(sentCount(3));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sent, (std::vector<std::string>{R"(/f s1 {"at":"one"})", R"(/f s1 {"at":"three"})",
                                              R"(/f s1 {"at":"four"})"}));
  }
  // The relay refers to locals of this test, so it has to be replaced before they go.
  setHereRelay(HereRelay{});
}

// The id belongs to no known place, so there is no account to tell and the stream stays silent.
TEST(Presence, UnknownPlaceSendsNoHereNotice) {
  Joined account = join("@nobody", "nobody", "");
  showHere("7f1c0b32-0000-4000-8000-000000000000");
  EXPECT_TRUE(drain(account.ch).empty());
  account.leave();
}

TEST(Presence, AddressOfKeys) {
  EXPECT_EQ(addressOf("@ann"), "@ann");
  EXPECT_EQ(addressOf("not-a-known-id"), "not-a-known-id");
}

}  // namespace
}  // namespace torvane
