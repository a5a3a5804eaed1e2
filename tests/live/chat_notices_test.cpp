/*
 * Checks what open streams receive when a chat changes or an agent sits down at it. A test writes
 * message files, joins streams under a key and a person, triggers emitChat, waitsMoved or setHere,
 * and then reads the streams. The chat event goes to the streams of the place and its owner, while
 * the waits notice reaches hearers whose streams are elsewhere. Streams must be joined before the
 * trigger, and notices caused by emitChat come from another task, so those tests wait for them.
 */
#include "live/chat_notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "accounts/people.h"
#include "base/json/json.h"
#include "base/text/hashes.h"
#include "cloud/tables.h"
#include "live/chat_files.h"
#include "live/events.h"
#include "live/presence.h"
#include "places/indexes.h"
#include "places/repos.h"
#include "support/events.h"
#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::drain;

using testing::spit;

namespace fs = std::filesystem;
using json = nlohmann::json;

// The notice carries neither chat nor seq, so all of them are equal and can be compared as whole
// texts.
const std::string kWaitsText = R"({"type":"waits"})";

// Only the texts of one type, in order.
std::vector<std::string> ofType(const std::vector<std::string>& texts, const std::string& type) {
  std::vector<std::string> out;
  // The default keeps a text without a type from throwing; it is just left out.
  for (const auto& t : texts)
    if (json::parse(t).value("type", "") == type) out.push_back(t);
  return out;
}

// A stream that leaves when the test ends.
struct Stream {
  // The session is what setHere refers to, so a test about agents gives each stream a name of its
  // own.
  Stream(const std::string& key, const std::string& who, const std::string& session = "")
      : j(join(key, who, session)) {}
  // Leaving is tied to scope: TheWorkNoticeFollowsTheSeat closes a block to make the seat go.
  ~Stream() { j.leave(); }
  // Empties the channel, so each call returns only what came since the one before. Tests also call
  // it just to discard earlier texts.
  std::vector<std::string> texts() { return drain(j.ch); }
  Joined j;
};

// ann's place "notes" with a branch "dev"; bob and cat view it, dan only sees it.
// Ids are new for every test, so every key's seq starts afresh.
class ChatNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    // Creates the place's own .git on the way, since all parents of the branch folder are made
    // too.
    fs::create_directories(dir.path() + "/repos/ann/notes/.git/trees/dev/.git");
    idSet(notes, "ann", "notes");
    spit(lineFile(PlaceLoc{"ann", "notes"}, ".people"), "ann own\nbob view\ncat view\ndan see\n");
    chats = chatsDir("ann", "notes");
  }
  void TearDown() override {
    idDel(notes);
    unsetenv("TORVANE_REPOS_DIR");
  }
  // The message file's name.
  std::string say(const std::string& chat, const std::string& author, const std::vector<std::string>& to) {
    // Static, so it goes on counting through all tests in the run, and every message is later than
    // the one written before it.
    static int64_t ts = 1700000000000;
    ChatMessage m;
    m.id = newID();
    m.author = author;
    m.text = "words";
    m.ts = ++ts;
    m.to = to;
    // The name depends on the message, so it is returned for tests that want to replace this very
    // file later.
    std::string name = chatFile(messagePath(chat, m)).rest;
    spit(chats + "/" + chat + "/" + name, toWire(chatMessageJSON(m)));
    return name;
  }

  testing::TempDir dir;
  // Only notes is entered with idSet. other belongs to no place, which makes it the key for a
  // reader who is somewhere else.
  const std::string notes = newID(), other = newID();
  std::string chats;
};

TEST_F(ChatNoticesTest, AChatEventOnEveryViewOfThePlace) {
  // An event raised on the place or on its branch must reach the same streams, so both rounds
  // expect the same texts.
  for (std::string at : {notes, notes + "@dev"}) {
    std::string chat = newID();
    std::string account = "@ann-" + newID();  // a fresh account key per round
    std::string place = newID();
    // Dropping the leading @ turns the account key into the owner's name.
    idSet(place, account.substr(1), "notes");
    fs::create_directories(dir.path() + "/repos/" + account.substr(1) + "/notes/.git/trees/dev/.git");
    std::string key = at == notes ? place : place + "@dev";
    Stream base(place, ""), branch(place + "@dev", ""), owner(account, ""), elsewhere(other, "");
    // Each key counts for itself: the tree event takes 1 on the base key, so the chat event gets 2
    // there but 1 on the branch and the account.
    emit(place, "tree");  // the base key's seq runs ahead of the others
    base.texts();
    emitChat(key, chat);
    EXPECT_EQ(base.texts(), (std::vector<std::string>{R"({"chat":")" + chat + R"(","seq":2,"type":"chat"})"})) << at;
    EXPECT_EQ(branch.texts(), (std::vector<std::string>{R"({"chat":")" + chat + R"(","seq":1,"type":"chat"})"})) << at;
    EXPECT_EQ(owner.texts(), (std::vector<std::string>{R"({"chat":")" + chat + R"(","seq":1,"type":"chat"})"})) << at;
    EXPECT_TRUE(elsewhere.texts().empty()) << at;
    // The event is also kept in the log of the branch key, with the same seq as on the stream,
    // even when it was raised on the base key.
    auto kept = logSince(place + "@dev", 0);
    ASSERT_EQ(kept.events.size(), 1u) << at;
    EXPECT_EQ(*kept.events[0].msg, R"({"chat":")" + chat + R"(","seq":1,"type":"chat"})") << at;
    // TearDown knows only about notes, so each round removes its own entry.
    idDel(place);
  }
}

TEST_F(ChatNoticesTest, OtherKeysHearOnlyOnThemselves) {
  // Neither an account key nor an unregistered id stands for a place, so there are no other views
  // to tell.
  for (std::string key : {"@ann-" + newID(), "machine-folder-" + newID()}) {
    Stream self(key, ""), place(notes, "");
    emitChat(key, "c1");
    EXPECT_EQ(self.texts(), (std::vector<std::string>{R"({"chat":"c1","seq":1,"type":"chat"})"})) << key;
    EXPECT_TRUE(place.texts().empty()) << key;
  }
}

TEST_F(ChatNoticesTest, WaitsGoOnlyWhereTheChatEventWasNot) {
  say("c1", "ann", {"bob"});
  Stream bobElsewhere(other, "bob"), bobOwn("@bob", "bob"), bobHere(notes, "bob"), bobBranch(notes + "@dev", "bob"),
      bobOwner("@ann", "bob"), cat(other, "cat"), nobody(other, "");
  // Called directly, so the notices are there on return and need no waiting. The last argument is
  // the key the chat event went out on: bob's streams on the place, its branch and its owner are
  // passed over, since that event reaches them. cat is not named in the chat, and the last stream
  // has no person.
  waitsMoved("ann", "notes", "c1", notes);
  const std::vector<std::string> waits = {R"({"type":"waits"})"};
  EXPECT_EQ(bobElsewhere.texts(), waits);
  EXPECT_EQ(bobOwn.texts(), waits);
  for (Stream* s : {&bobHere, &bobBranch, &bobOwner, &cat, &nobody}) EXPECT_TRUE(s->texts().empty());

  // For an account's chat, everything but the account's own stream.
  fs::create_directories(dir.path() + "/repos/ann");
  // An empty place name means the account itself, which has its own .people and its own chats. The
  // message is written by hand because say writes only under the place's chats.
  spit(lineFile(PlaceLoc{"ann", ""}, ".people"), "ann own\nbob view\n");
  spit(chatsDir("ann", "") + "/c2/0000000000001-m.json",
       R"({"id":"m","author":"ann","text":"hi","ts":1,"to":["bob"]})");
  // Now the event's key is @ann, so bob's stream on the place gets the notice and the one on @ann
  // does not.
  waitsMoved("ann", "", "c2", "@ann");
  EXPECT_EQ(bobElsewhere.texts(), waits);
  EXPECT_EQ(bobHere.texts(), waits);
  EXPECT_TRUE(bobOwner.texts().empty());
}

TEST_F(ChatNoticesTest, AMemberHearsOfChatsToEveryoneOrTheirOwn) {
  say("all", "ann", {"*"});
  say("named", "ann", {"bob"});
  say("others", "ann", {"cat"});
  say("wrote", "bob", {});
  struct Case {
    std::string chat, who;
    bool hears;
  };
  // bob views, so a word to everyone is enough for him; dan and zed get nothing from it. A chat
  // that does not exist tells nobody and does no harm to the call.
  const std::vector<Case> cases = {
      {"all", "bob", true},    {"named", "bob", true}, {"others", "bob", false},
      {"wrote", "bob", true},  {"all", "dan", false},  {"named", "dan", false},  // dan only sees: no member
      {"others", "cat", true}, {"all", "zed", false},  {"missing", "bob", false},
  };
  for (const auto& c : cases) {
    // A new stream for each row, so notices of earlier rows cannot add to the count.
    Stream s(other, c.who);
    waitsMoved("ann", "notes", c.chat, notes);
    EXPECT_EQ(s.texts().size(), c.hears ? 1u : 0u) << c.chat << " " << c.who;
  }
}

TEST_F(ChatNoticesTest, EmitChatTellsHearersOnItsOwnTask) {
  say("c1", "ann", {"bob"});
  Stream bob(other, "bob");
  emitChat(notes, "c1");
  StreamItem item;
  // The notice comes from another task, so the test has to wait. The deadline turns a missing
  // notice into a failure instead of a hang.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Must hold before item.text is dereferenced.
  ASSERT_EQ(bob.j.ch.recvUntil(deadline, item), Recv::value);
  EXPECT_EQ(*item.text, R"({"type":"waits"})");
}

// Chat events queue their notices: each event is told once, with the same words, in the order the events came;
// a chat that grew, or whose message was replaced or removed, is judged by its files as they are now.
TEST_F(ChatNoticesTest, EveryChatEventIsToldOnceInTurn) {
  std::string first = say("c1", "ann", {"bob"});
  // zed has no line in .people and hears this chat only because the message names him, which keeps
  // every other notice off his stream.
  say("mark", "ann", {"zed"});
  Stream bob(other, "bob"), cat(other, "cat"), dan(other, "dan"), zed(other, "zed");
  // One deadline shared by all calls of settled, not twenty seconds for each.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // zed hears only the mark, told after everything before it.
  auto settled = [&] {
    // Notices are told in turn, so once zed has this one, everything queued before it has been
    // delivered and the other streams can be read at once. Receiving it also clears zed's stream
    // for the next call.
    emitChat(notes, "mark");
    StreamItem item;
    EXPECT_EQ(zed.j.ch.recvUntil(deadline, item), Recv::value);
    // EXPECT does not stop on a timeout, and item.text would then be null.
    if (item.text) {
      EXPECT_EQ(*item.text, kWaitsText);
    }
  };
  const int events = 20;
  // Twenty events for the same chat must give twenty notices; they are not merged into one.
  for (int i = 0; i < events; i++) emitChat(notes, "c1");
  settled();
  EXPECT_EQ(bob.texts(), std::vector<std::string>(events, kWaitsText));
  EXPECT_TRUE(cat.texts().empty());

  // A message to cat joins the chat: from now on cat hears it too.
  say("c1", "ann", {"cat"});
  emitChat(notes, "c1");
  settled();
  EXPECT_EQ(bob.texts(), std::vector<std::string>{kWaitsText});
  EXPECT_EQ(cat.texts(), std::vector<std::string>{kWaitsText});
  EXPECT_TRUE(dan.texts().empty());

  // bob's message replaced, as the stores replace a file, by one to dan; then the one to cat removed.
  ChatMessage m = parseChatMessage(testing::slurp(chats + "/c1/" + first)).value();
  // Only the addressee changes; id and time stay, so the message still fits its file name.
  m.to = {"dan"};
  // Written aside and then renamed over the old file, so a reader on another task finds either the
  // old message or the new one, never half of one.
  spit(chats + "/c1/.swap", toWire(chatMessageJSON(m)));
  fs::rename(chats + "/c1/.swap", chats + "/c1/" + first);
  // Removes the message to cat. What is left names only dan, so the next event must reach him and
  // neither bob nor cat, who heard the chat before.
  for (const auto& e : fs::directory_iterator(chats + "/c1"))
    if (e.path().filename() != first) fs::remove(e.path());
  emitChat(notes, "c1");
  settled();
  EXPECT_TRUE(bob.texts().empty());
  EXPECT_TRUE(cat.texts().empty());
  EXPECT_EQ(dan.texts(), std::vector<std::string>{kWaitsText});
}

TEST_F(ChatNoticesTest, AgentsAtWork) {
  std::string account = "@ann";
  // Each record set below belongs to one of these sessions, so the streams must stay open until
  // atWork has been read.
  Stream seat(notes, "", "seat-1"), branchSeat(notes + "@dev", "", "seat-2"), person(notes, "ann", "tab-1"),
      idle(notes, "", "seat-3"), away(other, "", "seat-4"), accountSeat(account, "", "seat-5");
  setHere("", notes, "seat-1", R"({"agent":"claude","chat":"c1","doing":"reads"})");
  setHere("", notes + "@dev", "seat-2", R"({"agent":"claude","chat":"c1"})");
  setHere("", notes, "tab-1", R"({"chat":"c1","at":"a.md"})");  // a person, no agent
  setHere("", notes, "seat-3", R"({"agent":"claude"})");        // seated for no chat
  setHere("", other, "seat-4", R"({"agent":"claude","chat":"c1"})");
  setHere("", account, "seat-5", R"({"agent":"claude","chat":"c9"})");

  // The seats on the place and on its branch are gathered under one chat. The person, the seat
  // without a chat and the seats on other keys fall away, so c1 is the only entry.
  auto work = atWork("ann", "notes");
  ASSERT_EQ(work.size(), 1u);
  // A set, because the order of the rows is not part of the check.
  std::set<std::string> rows;
  for (const auto& r : work["c1"]) rows.insert(r.id);
  // Rows carry a short hash of the session, not the session itself.
  EXPECT_EQ(rows, (std::set<std::string>{shortHash("seat-1", 6), shortHash("seat-2", 6)}));

  // The empty name asks for the account's own seats and leaves out those on its places.
  auto inAccount = atWork("ann", "");
  ASSERT_EQ(inAccount.size(), 1u);
  ASSERT_EQ(inAccount["c9"].size(), 1u);
  EXPECT_EQ(inAccount["c9"][0].id, shortHash("seat-5", 6));
  EXPECT_TRUE(atWork("ann", "nowhere").empty());
}

TEST_F(ChatNoticesTest, TheWorkNoticeFollowsTheSeat) {
  say("c1", "ann", {"bob"});
  Stream bob(other, "bob"), cat(other, "cat");
  {
    Stream seat(notes, "", "seat");
    setHere("", notes, "seat", R"({"agent":"claude","chat":"c1","doing":"reads"})");
    // The hashed id comes first, then the fields of the record as they were set.
    std::string row = R"({"id":")" + shortHash("seat", 6) + R"(","agent":"claude","chat":"c1","doing":"reads"})";
    // bob is on another key and gets the notice because he hears c1. Filtering by type keeps other
    // notices on his stream out of the comparison.
    EXPECT_EQ(ofType(bob.texts(), "work"),
              (std::vector<std::string>{R"({"chat":"c1","type":"work","work":[)" + row + "]}"}));
    setHere("", notes, "seat", R"({"at":"a.md"})");  // no longer an agent's record: no notice
    EXPECT_TRUE(ofType(bob.texts(), "work").empty());
    // Seats the agent again and empties bob's stream, so the notice checked after the block can
    // only come from the leaving.
    setHere("", notes, "seat", R"({"agent":"claude","chat":"c1"})");
    bob.texts();
  }  // the seat leaves
  // Leaving sends the chat's list once more, now empty, which is how a reader learns that nobody
  // is at work any longer.
  EXPECT_EQ(ofType(bob.texts(), "work"), (std::vector<std::string>{R"({"chat":"c1","type":"work","work":[]})"}));
  // cat may view the place but does not hear c1, so neither the sitting down nor the leaving
  // reaches her.
  EXPECT_TRUE(cat.texts().empty());
}

}  // namespace
}  // namespace torvane
