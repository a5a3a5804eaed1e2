/*
 * Pins down which messages of a chat a person hears, which chats a list shows them, whether a chat
 * waits on them, and whom a text addresses. The fixture lays out a place in a temporary folder,
 * with role lines, an account's mail file and chat folders, and the hearing, member and list tests
 * read from there. Hearing underlies the rest: a chat's last word, time and place in the list
 * follow from what the reader hears. The waitsOn and addressed tables work on values built in
 * memory, so they need no fixture.
 */
#include "live/chat_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "accounts/people.h"
#include "base/json/json.h"
#include "cloud/tables.h"
#include "live/events.h"
#include "live/presence.h"
#include "places/indexes.h"
#include "places/repos.h"
#include "places/roles.h"
#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::spit;

namespace fs = std::filesystem;

// A message without an agent gets the role "user"; one with an agent keeps the default role. That
// is how the tables tell a person's word from an agent's, so an agent's message must pass the last
// argument, not just an agent's name as its author.
ChatMessage msg(std::string id, std::string author, std::vector<std::string> to, int64_t ts = 0,
                std::string text = "words", std::string agent = "") {
  ChatMessage m;
  m.id = id;
  m.author = author;
  m.to = to;
  m.ts = ts;
  m.text = text;
  m.agent = agent;
  if (agent.empty()) m.role = "user";
  return m;
}

// Comparing ids in a vector checks the order as well as the choice of messages.
std::vector<std::string> ids(const std::vector<ChatMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// ann's place "notes": bob views it, cat edits, dan only sees, eve's address views;
// bob's account mail is bob@mail.io.
class ChatListsTest : public ::testing::Test {
 protected:
  // The variable is set before initPaths so that the paths are set up with the temporary folder as
  // their root. chatsDir and lineFile come after it for the same reason.
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    fs::create_directories(dir.path() + "/repos/ann/notes/.git");
    // This entry is not part of the temporary folder, so TearDown has to take it back by hand.
    idSet(notesID, "ann", "notes");
    // One line for each level, plus two that name no account: eve's address and the star.
    // MembersByLevel relies on both being here to show that they add no member.
    spit(lineFile(PlaceLoc{"ann", "notes"}, ".people"), "ann own\nbob view\ncat edit\ndan see\neve@x.io view\n* see\n");
    spit(dir.path() + "/repos/.users/bob.email", "bob@mail.io\n");
    chats = chatsDir("ann", "notes");
  }
  void TearDown() override {
    idDel(notesID);
    unsetenv("TORVANE_REPOS_DIR");
  }
  // Writes a chat as the store would leave it.
  void chat(const std::string& id, const std::string& meta, const std::vector<ChatMessage>& messages) {
    // Message files get their names from messagePath and chatFile rather than from the test, so
    // the layout stays the one the code under test expects. The description is written exactly as
    // given, which lets a test store odd or outdated fields.
    spit(chats + "/" + id + "/chat.json", meta);
    for (const auto& m : messages)
      spit(chats + "/" + id + "/" + chatFile(messagePath(id, m)).rest, toWire(chatMessageJSON(m)));
  }

  // Built with the fixture object, before SetUp, and destroyed after TearDown, so the folder is
  // there for the whole test.
  testing::TempDir dir;
  const std::string notesID = "7c1e2d3f-0a4b-4c5d-8e9f-a0b1c2d3e4f5";
  std::string chats;
};

// Hearing starts at the first message that names or is written by the person and then runs to the
// end. For bob that is message 4, so he hears 5 as well, though it names nobody. A member also
// gets earlier messages to everyone, which adds 2 but not 1 or 3.
TEST_F(ChatListsTest, WhoHearsWhat) {
  const std::vector<ChatMessage> said = {
      msg("1", "ann", {"cat"}), msg("2", "ann", {"*"}), msg("3", "cat", {}),
      msg("4", "ann", {"Bob"}), msg("5", "cat", {}),    msg("6", "ann", {"*"}),
  };
  // Only the address in message 2 ties bob to this chat, and only through the bob.email file
  // written in SetUp. From there he hears 3 too, but not 1, which came before.
  const std::vector<ChatMessage> mailed = {
      msg("1", "ann", {}),
      msg("2", "ann", {"bob@mail.io"}),
      msg("3", "ann", {}),
  };
  struct Case {
    std::string name;
    // A reference, so said and mailed must outlive the table; both are locals declared before it.
    const std::vector<ChatMessage>& messages;
    std::string person;
    // Handed to heardBy as it stands, not looked up: zed has no line in .people, yet with true he
    // gets messages 2 and 6.
    bool member;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"a member hears only what was for everyone until named", said, "bob", true, {"2", "4", "5", "6"}},
      {"named by any case", said, "BOB", true, {"2", "4", "5", "6"}},
      {"without the member rule nothing before the name", said, "bob", false, {"4", "5", "6"}},
      {"the writer hears from the first word on", said, "cat", false, {"1", "2", "3", "4", "5", "6"}},
      {"an outsider hears nothing", said, "zed", true, {"2", "6"}},
      {"nobody hears what was for everyone only as a member", said, "", true, {"2", "6"}},
      {"nobody hears nothing", said, "", false, {}},
      {"addressed by the account's mail address", mailed, "bob", false, {"2", "3"}},
      {"an address is itself", mailed, "Bob@Mail.io", false, {"2", "3"}},
      {"another account's address is not theirs", mailed, "cat", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(heardBy(c.messages, c.person, c.member)), c.heard) << c.name;
}

// Here the member flag comes from the place's roles. bob views, so the message to everyone reaches
// him; dan only sees, so he misses message 2 and starts at 3, which names him. cat is named in the
// first message and hears all three.
TEST_F(ChatListsTest, HeardInUsesTheRoleAndShowsAnEmptyChatToItsAuthor) {
  const std::vector<ChatMessage> said = {msg("1", "ann", {"cat"}), msg("2", "ann", {"*"}), msg("3", "ann", {"dan"})};
  ChatMeta meta;
  meta.author = "ann";
  struct Case {
    std::string person;
    std::vector<std::string> heard;
    // Whether the person may have the chat at all. It is true when they hear something, and also
    // for the author of a chat without messages, where the heard list is empty either way.
    bool may;
  };
  for (const Case& c : std::vector<Case>{{"bob", {"2"}, true},  // views: a member
                                         {"dan", {"3"}, true},  // only sees: no member
                                         {"zed", {}, false},
                                         {"cat", {"1", "2", "3"}, true}}) {
    Heard h = heardIn("ann", "notes", said, c.person, meta);
    EXPECT_EQ(ids(h.messages), c.heard) << c.person;
    EXPECT_EQ(h.may, c.may) << c.person;
  }
  // With no messages only authorship counts, compared without regard to case: ANN passes for ann.
  // bob is refused although he is a member.
  for (const Case& c : std::vector<Case>{{"ann", {}, true}, {"ANN", {}, true}, {"bob", {}, false}, {"", {}, false}})
    EXPECT_EQ(heardIn("ann", "notes", {}, c.person, meta).may, c.may) << c.person;
  // Two empty names must not count as a match, or a chat with no author would open to anyone not
  // signed in.
  meta.author = "";
  EXPECT_FALSE(heardIn("ann", "notes", {}, "", meta).may);
}

TEST_F(ChatListsTest, MembersByLevel) {
  // Lines of e-mail addresses are no members.
  EXPECT_EQ(membersOf("ann", "notes", levelView), (std::vector<std::string>{"ann", "bob", "cat"}));
  // The level is a minimum: ann's own passes for edit, bob's view does not.
  EXPECT_EQ(membersOf("ann", "notes", levelEdit), (std::vector<std::string>{"ann", "cat"}));
  EXPECT_EQ(membersOf("ann", "notes", levelSee), (std::vector<std::string>{"ann", "bob", "cat", "dan"}));
  // A place that does not exist gives an empty list, not an error.
  EXPECT_TRUE(membersOf("ann", "nothing", levelSee).empty());
}

TEST_F(ChatListsTest, ListsAreNewestFirstTiesByCreation) {
  // b and a share the update time 50, so creation decides, and the older comes first: b with 20
  // before a with 30. c with 60 leads and d with 40 ends the list.
  spit(chats + "/b/chat.json", R"({"state":"open","created":20,"updated":50})");
  spit(chats + "/a/chat.json", R"({"state":"open","created":30,"updated":50})");
  spit(chats + "/c/chat.json", R"({"state":"open","created":10,"updated":60})");
  spit(chats + "/d/chat.json", R"({"state":"open","created":5,"updated":40})");
  spit(chats + "/e/seen", "");                     // no description: invisible
  spit(chats + "/f/chat.json", "{broken");         // unreadable: invisible
  spit(chats + "/g.json", R"({"state":"open"})");  // no folder
  std::vector<std::string> order;
  for (const auto& m : listChats(chats)) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));
  // A missing folder and an empty path both count as having no chats.
  EXPECT_TRUE(listChats(chats + "/none").empty());
  EXPECT_TRUE(listChats("").empty());
}

TEST_F(ChatListsTest, APlacesListAsOneReaderSeesIt) {
  // "open": to everyone, then bob is named. "private": between ann and cat. "empty":
  // begun by bob. "late": to everyone, then words bob does not hear.
  chat("open", R"({"state":"open","author":"ann","created":100,"members":["zed"]})",
       {msg("o1", "ann", {"*"}, 1000), msg("o2", "cat", {}, 2000), msg("o3", "ann", {"bob"}, 3000)});
  // Its time of 5000 would put this chat first in bob's list, so its absence there shows that
  // being a member is not enough: no message is to him or to everyone.
  chat("private", R"({"state":"open","author":"ann","created":100})", {msg("p1", "ann", {"cat"}, 5000)});
  chat("empty", R"({"state":"open","author":"bob","created":4000})", {});
  chat("late", R"({"state":"open","author":"ann","created":200})",
       {msg("l1", "ann", {"*"}, 1500), msg("l2", "cat", {"ann"}, 9000)});
  // Drafts are kept per person, in a file named after the one who writes.
  spit(chats + "/open/drafts/bob", R"({"id":"d","author":"bob","text":"thinking","ts":1})");

  // No seen marks are passed here. The order follows the times bob gets to see: "empty" has no
  // messages and falls back to its creation at 4000, "open" has 3000 and "late" 1500.
  auto list = placeChatList("ann", "notes", "bob");
  std::vector<std::string> order;
  for (const auto& m : list) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"empty", "open", "late"}));
  // Stops the test on a wrong count, since the lines below index the list without a check.
  ASSERT_EQ(list.size(), 3u);

  const ChatMeta& open = list[1];
  EXPECT_EQ(open.place, "ann/notes@main");
  EXPECT_EQ(open.members, (std::vector<std::string>{"ann", "bob", "cat"}));  // the stored list never shows
  EXPECT_TRUE(open.everyone);
  EXPECT_EQ(open.updated, 3000);
  // The message to everyone is the one that shows up among the pins.
  EXPECT_EQ(ids(open.pins), (std::vector<std::string>{"o1"}));
  ASSERT_TRUE(open.last);
  EXPECT_EQ(open.last->id, "o3");
  ASSERT_TRUE(open.draft);
  EXPECT_EQ(open.draft->text, "thinking");
  EXPECT_TRUE(open.yours);  // the last word is someone else's

  const ChatMeta& late = list[2];
  EXPECT_EQ(late.updated, 1500);  // cat's later words are not bob's to hear
  EXPECT_EQ(late.last->id, "l1");
  // Members come from the whole chat, not only from what bob hears: cat is listed although her
  // message is hidden from him. bob is missing because a word to everyone names nobody.
  EXPECT_EQ(late.members, (std::vector<std::string>{"ann", "cat"}));
  EXPECT_FALSE(late.draft);

  EXPECT_EQ(list[0].updated, 4000);
  EXPECT_FALSE(list[0].everyone);
  EXPECT_TRUE(list[0].members.empty());
  // What was left out of the record stays out of its JSON.
  EXPECT_EQ(toWire(chatMetaJSON(list[0])),
            R"({"id":"empty","state":"open","author":"bob","created":4000,"updated":4000,"place":"ann/notes@main"})");

  // cat hears every chat but bob's empty one.
  order.clear();
  // The same chats sort differently for another reader. cat wrote the last word in "late", so for
  // her it stands at 9000, ahead of "private" with 5000 and "open" with 3000.
  for (const auto& m : placeChatList("ann", "notes", "cat")) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"late", "private", "open"}));
  // Nobody signed in hears nothing.
  EXPECT_TRUE(placeChatList("ann", "notes", "").empty());
}

TEST_F(ChatListsTest, SeenMarksDecideYours) {
  chat("c1", R"({"state":"open","author":"ann","created":100})", {msg("1", "ann", {"*"}, 1000)});
  // The callback captures this by reference, so changing it later changes what the same callback
  // reports.
  int64_t mark = 0;
  SawUpTo saw = [&](const std::string& owner, const std::string& name, const std::string& chat,
                    const std::string& who) {
    EXPECT_EQ(owner, "ann");
    EXPECT_EQ(name, "notes");
    EXPECT_EQ(chat, "c1");
    EXPECT_EQ(who, "bob");
    return mark;
  };
  ASSERT_EQ(placeChatList("ann", "notes", "bob", saw).size(), 1u);
  EXPECT_TRUE(placeChatList("ann", "notes", "bob", saw)[0].yours);
  // A mark equal to the message's time counts as seen; only a later message would make the chat
  // bob's again.
  mark = 1000;
  EXPECT_FALSE(placeChatList("ann", "notes", "bob", saw)[0].yours);
}

TEST(WaitsOn, Table) {
  const int64_t now = 1'000'000;
  ChatMeta open;
  open.state = "open";
  open.author = "ann";
  ChatMeta putOff = open;
  // One day ahead in milliseconds, the unit of now. While this time lies in the future the chat
  // waits on nobody.
  putOff.when = now + 86'400'000;
  ChatMeta cameDue = open;
  cameDue.when = now - 1;
  ChatMeta archived = open;
  archived.state = "archived";
  ChatMeta byBob = open;
  byBob.author = "bob";

  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::string reader;
    // Compared with message times, but not in every case. Once the reader has written and someone
    // else has the last word, the chat waits even with a mark of 999 against a message at 20.
    int64_t seen;
    ChatMeta meta;
    bool yours;
  };
  // The mark decides for words to everyone and for chats where only agents spoke. With ann's word
  // to everyone at 50, a mark of 40 makes the chat wait although bob spoke last, and a mark of 50
  // does not. A blank text is no word at all, so such a chat waits only once its put-off time has
  // passed.
  const std::vector<Case> cases = {
      {"the reader's own word is last",
       {msg("1", "bob", {"ann"}, 10), msg("2", "ann", {}, 20), msg("3", "bob", {}, 30)},
       "bob",
       0,
       open,
       false},
      {"another person spoke last", {msg("1", "bob", {"ann"}, 10), msg("2", "ann", {}, 20)}, "bob", 999, open, true},
      {"put off until tomorrow", {msg("1", "ann", {"*"}, 10), msg("2", "ann", {"bob"}, 20)}, "bob", 0, putOff, false},
      {"archived", {msg("1", "ann", {"bob"}, 10)}, "bob", 0, archived, false},
      {"nobody signed in", {msg("1", "ann", {"*"}, 10)}, "", 0, open, false},
      {"a newer word to everyone from someone else",
       {msg("1", "ann", {"*"}, 50), msg("2", "bob", {}, 60)},
       "bob",
       40,
       open,
       true},
      {"a word to everyone already seen",
       {msg("1", "ann", {"*"}, 50), msg("2", "bob", {}, 60)},
       "bob",
       50,
       open,
       false},
      {"the reader's own word to everyone", {msg("1", "bob", {"*"}, 50)}, "BOB", 0, open, false},
      {"the agent spoke last",
       {msg("1", "bob", {"claude"}, 10), msg("2", "claude", {}, 20, "done", "claude")},
       "bob",
       999,
       open,
       true},
      {"only agents, newer than seen", {msg("1", "claude", {"bob"}, 20, "hi", "claude")}, "bob", 10, open, true},
      {"only agents, already seen", {msg("1", "claude", {"bob"}, 20, "hi", "claude")}, "bob", 20, open, false},
      {"not in the chat", {msg("1", "ann", {"cat"}, 10)}, "bob", 0, open, false},
      {"the author is in it", {msg("1", "cat", {}, 10)}, "bob", 0, byBob, true},
      {"no words, came due", {msg("1", "ann", {"bob"}, 10, " ")}, "bob", 0, cameDue, true},
      {"no words, never put off", {msg("1", "ann", {"bob"}, 10, " ")}, "bob", 0, open, false},
  };
  for (const auto& c : cases) EXPECT_EQ(waitsOn(c.messages, c.reader, c.seen, now, c.meta), c.yours) << c.name;
}

TEST(Addressed, Table) {
  struct Case {
    std::string text;
    // True for a text by a person. With false the leading address stays in the rest, and @everyone
    // yields no name.
    bool person;
    // Lower-cased, each name once, in order of first appearance, with "*" for everyone.
    std::vector<std::string> names;
    std::string rest;
  };
  // In "@Bob @cat; see @Dan and @bob" the first two are the leading address and are cut off with
  // the semicolon. @Dan is a mention further in, so it adds a name but stays in the rest, and the
  // second @bob adds nothing. An @ straight after a letter or an ampersand starts no mention, one
  // after a bracket does. A bare name leads only for claude or a full address: "bob, look at this"
  // names nobody.
  const std::vector<Case> cases = {
      {"@claude hello there", true, {"claude"}, "hello there"},
      {"Claude, fix the title", true, {"claude"}, "fix the title"},
      {"claude: look", true, {"claude"}, "look"},
      {"bob, look at this", true, {}, "bob, look at this"},
      {"@everyone lunch?", true, {"*"}, "lunch?"},
      {"@Everyone, lunch?", true, {"*"}, "lunch?"},
      {"lunch, @everyone?", true, {}, "lunch, @everyone?"},
      {"Ann@X.io: the draft", true, {"ann@x.io"}, "the draft"},
      {"@Bob @cat; see @Dan and @bob", true, {"bob", "cat", "dan"}, "see @Dan and @bob"},
      {"@bob@x hi", true, {"bob"}, "@bob@x hi"},  // no leading address, but a mention
      {"@claude hello", false, {"claude"}, "@claude hello"},
      {"  @bob", true, {"bob"}, "@bob"},
      {"mail a@b.co or x&@y or z@w", true, {}, "mail a@b.co or x&@y or z@w"},
      {"(@ann) and @ann-b_2.", false, {"ann", "ann-b_2"}, "(@ann) and @ann-b_2."},
      {"@everyone", false, {}, "@everyone"},
      {"", true, {}, ""},
      {"claude fix it", true, {"claude"}, "fix it"},
      {"claudette, fix it", true, {}, "claudette, fix it"},
      {"Ann@X.io, claude: both of you", true, {"ann@x.io", "claude"}, "both of you"},
      {"@claude, @bob: hi", true, {"claude", "bob"}, "hi"},
      {"write to hi@claude about it", true, {}, "write to hi@claude about it"},
      {"ask @claude, then @Bob", true, {"claude", "bob"}, "ask @claude, then @Bob"},
      {"@claude @everyone look", true, {"claude", "*"}, "look"},
      {"@bob! look", true, {"bob"}, "@bob! look"},
  };
  for (const auto& c : cases) {
    // The third argument holds the word that stands for everyone; it counts only within the
    // leading address, as "lunch, @everyone?" shows.
    Addressed a = addressed(c.text, c.person, {"everyone"});
    EXPECT_EQ(a.names, c.names) << c.text;
    EXPECT_EQ(a.rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace torvane
