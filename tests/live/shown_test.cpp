/*
 * Checks that readers of an account's stream are not told of places hidden from them. The paths an
 * event or a list of rows names are collected first, a PlaceSight built from them judges each path
 * for a reader, and the event or rows are then cut down to what that reader may see. The later
 * tests follow the same rule through live delivery, replay from the log, presence and the work
 * notices of a chat.
 */
#include "live/shown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/hashes.h"
#include "live/chat_files.h"
#include "live/chat_notices.h"
#include "live/events.h"
#include "live/presence.h"
#include "places/place_fixture.h"
#include "support/events.h"

namespace torvane {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing::drain;

TEST(PlaceNamed, ThePlaceAPathOfAnAccountOrTheInstanceNames) {
  struct Case {
    std::string key, path;
    std::optional<PlaceLoc> named;
  };
  // Under "@ann" the first part of the path is the place; under "@" the first two are account and
  // place, so "ann" alone names none. Whatever follows an @ in the place's part is dropped, and
  // "@dev" has nothing before it. A first part that starts with a dot is no place, and a key that
  // is a place's own id never names one.
  const std::vector<Case> cases = {
      {"@ann", "notes", PlaceLoc{"ann", "notes"}},
      {"@ann", "notes/a/b.md", PlaceLoc{"ann", "notes"}},
      {"@ann", "/notes/", PlaceLoc{"ann", "notes"}},
      {"@ann", "notes@dev", PlaceLoc{"ann", "notes"}},  // a branch is told as its place
      {"@ann", "@dev", std::nullopt},
      {"@ann", ".people", std::nullopt},  // the account's own files
      {"@ann", ".chats/c1/x.json", std::nullopt},
      {"@ann", "", std::nullopt},
      {"@", "ann/notes/a.md", PlaceLoc{"ann", "notes"}},
      {"@", "ann/notes@dev", PlaceLoc{"ann", "notes"}},
      {"@", "ann", std::nullopt},  // an account, no place
      {"@", ".people", std::nullopt},
      {"6f1d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00", "notes", std::nullopt},  // inside a place
      {"6f1d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00@dev", "notes/a.md", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placeNamed(c.key, c.path), c.named) << c.key << " " << c.path;
  }
}

// ann's public place "open" and private "secret", which bob may see; carl and anonymous readers may not.
class ShownTest : public testing::PlaceFixture {
 protected:
  // The base fixture must be set up first, since the places are made inside it.
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "open");
    share("ann", "open", "* view");
    place("ann", "secret");
    share("ann", "secret", "bob see");
  }
  // The event as the reader is told it, as wire text; "-" for nothing.
  static std::string shown(const json& event, const std::string& who) {
    // The sight is built from the event's own paths, as it has to know beforehand which places it
    // will be asked about.
    PlaceSight sight("@ann", pathsOfEvent(event));
    auto got = eventShownTo(event, sight, who);
    return got ? toWire(*got) : "-";
  }
};

TEST_F(ShownTest, AnEventKeepsOnlyThePathsTheReaderMaySee) {
  // ".people" names no place, so it stays for readers who lose both paths of "secret", the branch
  // included.
  const json tree = json::parse(R"({"type":"tree","seq":3,"paths":["open","secret/a.md","secret@dev",".people"]})");
  const json onlySecret = json::parse(R"({"type":"tree","paths":["secret"]})");
  const json moved = json::parse(R"({"type":"moved","from":"open","to":"secret"})");
  // A hidden place can show up twice here: as an entry in the root listing and as the key of its
  // own listing. Both have to go, or its name or its files would be told.
  const json dirs = json::parse(
      R"({"type":"tree","paths":[],"dirs":{"":[{"name":"open"},{"name":"secret"}],"secret":[{"name":"a.md"}]}})");
  // An empty list from the start is passed on, whereas a list that the cutting leaves empty, as
  // with onlySecret, sends nothing.
  const json none = json::parse(R"({"type":"tree","paths":[]})");
  const json chat = json::parse(R"({"type":"chat","chat":"c1"})");
  struct Case {
    const json& event;
    std::string who, told;
  };
  const std::vector<Case> cases = {
      {tree, "ann", toWire(tree)},
      {tree, "bob", toWire(tree)},
      {tree, "", R"({"paths":["open",".people"],"seq":3,"type":"tree"})"},
      {tree, "carl", R"({"paths":["open",".people"],"seq":3,"type":"tree"})"},
      {onlySecret, "", "-"},
      {onlySecret, "bob", toWire(onlySecret)},
      {moved, "bob", toWire(moved)},
      {moved, "", "-"},  // half a move is none
      {dirs, "", R"({"dirs":{"":[{"name":"open"}]},"paths":[],"type":"tree"})"},
      {dirs, "bob", toWire(dirs)},
      {none, "", toWire(none)},  // names nothing, hides nothing
      {chat, "", toWire(chat)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.event, c.who), c.told) << toWire(c.event) << " to '" << c.who << "'";
  }
}

TEST_F(ShownTest, APlaceRenamedOrDeletedIsJudgedAsItWas) {
  // Both changes come before the sight is built, so the old names no longer lead to a place on
  // their own.
  ASSERT_FALSE(renamePlace("ann", "secret", "hidden"));
  ASSERT_FALSE(deletePlace("ann", "open"));
  PlaceSight sight("@ann", {"secret", "hidden", "open", "ghost"});
  struct Case {
    std::string who, path;
    bool sees;
  };
  // "secret" and "hidden" are one place and get the same answers. The deleted "open" is still
  // judged by its old share, so readers who knew it can learn that it went. "ghost" never existed,
  // so there is no share to go by and just the account's owner is told.
  const std::vector<Case> cases = {
      {"bob", "secret", true}, {"bob", "hidden", true}, {"", "secret", false},
      {"", "hidden", false},   {"", "open", true},      {"carl", "open", true},
      {"ann", "ghost", true},  {"bob", "ghost", false}, {"", "ghost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sight.sees(c.who, c.path), c.sees) << "'" << c.who << "' " << c.path;
  }
}

TEST_F(ShownTest, PresenceRowsLoseWhatNamesAHiddenPlace) {
  // Ordered JSON keeps the fields as written, so the rows can be compared as text.
  const ojson rows = ojson::parse(
      R"([{"id":"a1","who":"ann","agent":"claude","at":"secret/a.md","sel":[{"at":"secret/a.md","quote":"q"},{"at":"open"}],)"
      R"("hover":"secret","fx":0.5,"fy":0.25,"doing":"editing a.md"},)"
      R"({"id":"b2","who":"bob","at":"open","hover":""}])");
  PlaceSight sight("@ann", pathsOfRows(rows));
  EXPECT_EQ(toWire(rowsShownTo(rows, sight, "bob")), toWire(rows));
  // For a hidden place more goes than the paths: fx, fy and doing are removed too, though none of
  // them names it. The selection keeps its point in "open", and the row itself stays with id, who
  // and agent.
  EXPECT_EQ(
      toWire(rowsShownTo(rows, sight, "")),
      R"([{"id":"a1","who":"ann","agent":"claude","sel":[{"at":"open"}]},{"id":"b2","who":"bob","at":"open","hover":""}])");
}

TEST_F(ShownTest, TheAccountStreamTellsEachReaderItsOwnLiveAndInReplay) {
  Joined anon = join("@ann", "", ""), bob = join("@ann", "bob", ""), carl = join("@ann", "carl", "");
  // The account's log may already hold events, so seqs are counted from where it stands now.
  int64_t before = logSince("@ann", 0).cur;
  emit("@ann", "tree", {{"paths", {"secret"}}});
  emit("@ann", "tree", {{"paths", {"open", "secret"}}});
  std::string s1 = std::to_string(before + 1), s2 = std::to_string(before + 2);
  const std::vector<std::string> whole = {R"({"paths":["secret"],"seq":)" + s1 + R"(,"type":"tree"})",
                                          R"({"paths":["open","secret"],"seq":)" + s2 + R"(,"type":"tree"})"};
  // Anonymous readers and carl get the second event under its own seq, s2. The first is withheld
  // without renumbering, so a reader's seqs may skip.
  const std::vector<std::string> open = {R"({"paths":["open"],"seq":)" + s2 + R"(,"type":"tree"})"};
  EXPECT_EQ(drain(bob.ch), whole);
  EXPECT_EQ(drain(anon.ch), open);
  EXPECT_EQ(drain(carl.ch), open);
  // A replay tells the same, and the log keeps the whole event.
  auto kept = logSince("@ann", before);
  ASSERT_EQ(kept.events.size(), 2u);
  // A null text means this reader is told nothing of the event, which differs from an empty text.
  EXPECT_EQ(textFor(kept.events[0], ""), nullptr);
  EXPECT_EQ(*textFor(kept.events[1], "carl"), open[0]);
  EXPECT_EQ(*textFor(kept.events[1], "bob"), whole[1]);
  EXPECT_EQ(*kept.events[1].msg, whole[1]);
  // Readers who see all share the whole text; a narrowed one is made once per reader.
  EXPECT_EQ(textFor(kept.events[1], "ann").get(), kept.events[1].msg.get());
  EXPECT_EQ(textFor(kept.events[1], "").get(), textFor(kept.events[1], "").get());
  for (Joined* j : {&anon, &bob, &carl}) j->leave();
}

TEST_F(ShownTest, PresenceInTheAccountSpaceTellsEachReaderItsOwn) {
  Joined anon = join("@ann", "", ""), bob = join("@ann", "bob", "");
  // ann's tab is at the private place, its pointer over the public one.
  Joined tab = join("@ann", "ann", "tab-1");
  // The joins above may have sent notices already; clearing them leaves just the one that setHere
  // causes.
  drain(anon.ch);
  drain(bob.ch);
  setHere("", "@ann", "tab-1", R"({"at":"secret","hover":"open"})");
  std::string id = shortHash("tab-1", 6);
  EXPECT_EQ(drain(bob.ch), std::vector<std::string>{R"({"type":"presence","users":[{"id":")" + id +
                                                    R"(","who":"ann","at":"secret","hover":"open"}]})"});
  // Each field is judged by its own path: the hidden "at" goes while the hover over "open" stays.
  EXPECT_EQ(drain(anon.ch), std::vector<std::string>{R"({"type":"presence","users":[{"id":")" + id +
                                                     R"(","who":"ann","hover":"open"}]})"});
  for (Joined* j : {&tab, &anon, &bob}) j->leave();
}

TEST_F(ShownTest, TheWorkNoticeOfAnAccountChatTellsEachHearerItsOwn) {
  ChatMessage m;
  m.id = newID();
  m.author = "ann";
  m.text = "look";
  m.ts = 1700000000000;
  m.to = {"bob", "carl"};
  // The message is put on disk before the seat's record is set, because it is what makes bob and
  // carl hearers of chat c9.
  testing::spit(chatsDir("ann", "") + "/c9/" + chatFile(messagePath("c9", m)).rest, toWire(chatMessageJSON(m)));
  Joined bob = join("@bob", "bob", ""), carl = join("@carl", "carl", "");
  // The seat joins without a reader name, which is why the rows expected below have no "who".
  Joined seat = join("@ann", "", "seat");
  drain(bob.ch);
  drain(carl.ch);
  setHere("", "@ann", "seat", R"({"agent":"claude","chat":"c9","at":"secret","doing":"reads"})");
  std::string id = shortHash("seat", 6);
  // Other kinds of events may arrive on these streams too, so the work notices are picked out by
  // type.
  auto work = [](const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
      if (json::parse(t).value("type", "") == "work") out.push_back(t);
    return out;
  };
  EXPECT_EQ(work(drain(bob.ch)),
            std::vector<std::string>{R"({"chat":"c9","type":"work","work":[{"id":")" + id +
                                     R"(","agent":"claude","chat":"c9","at":"secret","doing":"reads"}]})"});
  // carl hears the chat but may not see "secret". He still learns that the agent is working in c9,
  // but neither where nor what it is doing.
  EXPECT_EQ(work(drain(carl.ch)), std::vector<std::string>{R"({"chat":"c9","type":"work","work":[{"id":")" + id +
                                                           R"(","agent":"claude","chat":"c9"}]})"});
  for (Joined* j : {&seat, &bob, &carl}) j->leave();
}

}  // namespace
}  // namespace torvane
