// Letters landing in chats: the mail service's verdicts for members and outsiders, duplicates, tagged mailboxes,
// replies into threads and side chats, attachments against the owner's room, signatures, deep letters, and
// deliveries at the same time.
#include "accounts/landing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/task/task.h"
#include "base/text/base64.h"
#include "base/text/hashes.h"
#include "fakes/scoped_env.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "places/room.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

const char* kTimestamp = "2024-06-03T10:00:00.250Z";
const int64_t kTs = 1717408800250;

struct Sent {
  std::string from = "zed@example.com";
  std::string subject = "hello";
  std::string body = "Hello there.";
  std::string messageID;  // "" for none
  std::string inReplyTo;
  std::string more;  // further header lines, each ending in CR LF
};
std::string raw(const Sent& s) {
  std::string out = "From: " + s.from + "\r\nTo: notes.ann@torvane.test\r\nSubject: " + s.subject + "\r\n";
  if (!s.messageID.empty()) out += "Message-ID: " + s.messageID + "\r\n";
  if (!s.inReplyTo.empty()) out += "In-Reply-To: " + s.inReplyTo + "\r\n";
  out += s.more;
  if (s.more.find("Content-Type") == std::string::npos) out += "Content-Type: text/plain; charset=utf-8\r\n";
  return out + "\r\n" + s.body + "\r\n";
}

struct Verdicts {
  std::string dmarc = "PASS", spam = "PASS", virus = "PASS";
};
SesNote note(const std::string& letter, std::vector<std::string> to = {"notes.ann@torvane.test"},
             const Verdicts& v = {}, const std::string& sesID = "ses-0001") {
  SesNote n;
  n.notificationType = "Received";
  n.mail.messageId = sesID;
  n.mail.timestamp = kTimestamp;
  n.receipt.recipients = std::move(to);
  n.receipt.dmarcVerdict = v.dmarc;
  n.receipt.spamVerdict = v.spam;
  n.receipt.virusVerdict = v.virus;
  n.content = base64Encode(letter);
  return n;
}

std::string letterID(const std::string& messageID) { return shortHash(messageID, 16); }

class Landing : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    env.unset("TORVANE_STORAGE_LIMIT");
    PlaceFixture::SetUp();
    for (std::string name : {"ann", "bob", "carl", "root"}) emailIndex().set(name + "@mail.example.org", name);
    place("ann", "notes");
    place("bob", "blog");
    share("ann", "notes", "bob view");
    domainsChanged();
  }
  void TearDown() override {
    for (std::string name : {"ann", "bob", "carl", "root"}) emailIndex().erase(name + "@mail.example.org");
    PlaceFixture::TearDown();
  }
  std::string chats(const std::string& owner = "ann", const std::string& name = "notes") {
    return chatsDir(owner, name);
  }
  // Every message of the place with its chat's id.
  std::vector<std::pair<std::string, ChatMessage>> messages(const std::string& owner = "ann",
                                                            const std::string& name = "notes") {
    std::vector<std::pair<std::string, ChatMessage>> out;
    for (const auto& meta : listChats(chats(owner, name)))
      for (auto& m : readChatMessages(chats(owner, name), meta.id)) out.emplace_back(meta.id, std::move(m));
    return out;
  }
  std::vector<ChatMessage> withID(const std::string& id, const std::string& owner = "ann",
                                  const std::string& name = "notes") {
    std::vector<ChatMessage> out;
    for (auto& [chat, m] : messages(owner, name))
      if (m.id == id) out.push_back(m);
    return out;
  }
  // A chat of the place begun by ann, saying text to the receivers, with a point.
  std::string thread(const std::vector<std::string>& to, const std::string& name = "garden") {
    std::string chat = newID();
    ChatMessage m;
    m.id = newID();
    m.author = "ann";
    m.role = "user";
    m.text = "the beds go in on Saturday";
    m.ts = 1717000000000;
    m.to = to;
    m.point.at = "plan.md";
    m.point.quote = "beds";
    ChatStore store = placeDisk("ann", "notes");
    say(
        [&](const std::string& path, std::string_view bytes) {
          StringBody body{std::string(bytes)};
          return store.put(path, body);
        },
        chat, nlohmann::json{{"author", "ann"}, {"name", name}, {"mailbox", "notes.ann@torvane.test"}}, m);
    return chat;
  }
  std::string replyTo(const std::string& chat) { return "<" + chat + "@torvane.test>"; }
  // Ann writes in the chat of her place, as the app would: a message of her own to the addressees.
  void annSays(const std::string& chat, const std::string& text, int64_t ts, const std::vector<std::string>& to) {
    ChatMessage m;
    m.id = newID();
    m.author = "ann";
    m.role = "user";
    m.text = text;
    m.ts = ts;
    m.to = to;
    ChatStore store = placeDisk("ann", "notes");
    say(
        [&](const std::string& path, std::string_view bytes) {
          StringBody body{std::string(bytes)};
          return store.put(path, body);
        },
        chat, std::nullopt, m);
  }
  // The chat that holds the letter of that message id; "" when none does.
  std::string chatOfLetter(const std::string& messageID) {
    for (const auto& [chat, m] : messages())
      if (m.id == letterID(messageID)) return chat;
    return "";
  }
  testing::ScopedEnv env;
};

TEST_F(Landing, VerdictMatrix) {
  const std::string bob = "bob@mail.example.org", carl = "carl@mail.example.org", zed = "Zed@Example.com";
  struct Case {
    std::string what, from;
    Verdicts v;
    std::string author;  // "": nothing lands
    std::string sesID = "ses-0001";
  } cases[] = {
      {"a viewer, authenticated, spam fails", bob, {"PASS", "FAIL", "PASS"}, "bob"},
      {"the owner, authenticated, spam fails", "ann@mail.example.org", {"PASS", "FAIL", "PASS"}, "ann"},
      {"a viewer, unauthenticated, spam fails", bob, {"NONE", "FAIL", "PASS"}, ""},
      {"a viewer, unauthenticated, spam passes", bob, {"NONE", "PASS", "PASS"}, bob},
      {"a viewer, DMARC gray", bob, {"GRAY", "PASS", "PASS"}, bob},
      {"DMARC fails", bob, {"FAIL", "PASS", "PASS"}, ""},
      {"a virus", bob, {"PASS", "PASS", "FAIL"}, ""},
      {"no virus verdict", bob, {"PASS", "PASS", ""}, ""},
      {"an outsider", zed, {"PASS", "PASS", "PASS"}, "zed@example.com"},
      {"an outsider, unauthenticated", zed, {"NONE", "PASS", "PASS"}, "zed@example.com"},
      {"an outsider, spam fails", zed, {"PASS", "FAIL", "PASS"}, ""},
      {"an outsider, spam unknown", zed, {"PASS", "PROCESSING_FAILED", "PASS"}, ""},
      {"an account without a role, spam fails", carl, {"PASS", "FAIL", "PASS"}, ""},
      {"an account without a role, spam passes", carl, {"PASS", "PASS", "PASS"}, carl},
      {"a service id off the mailbox pattern", bob, {"PASS", "PASS", "PASS"}, "", ".ses/../1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string mid = "<matrix-" + std::to_string(n++) + "@example.com>";
    Sent s;
    s.from = c.from;
    s.messageID = mid;
    landLetter(note(raw(s), {"notes.ann@torvane.test"}, c.v, c.sesID));
    auto got = withID(letterID(mid));
    if (c.author.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].author, c.author);
    EXPECT_EQ(got[0].letter, mid);
    EXPECT_EQ(got[0].text, "Hello there.");
    EXPECT_EQ(got[0].ts, kTs);
    EXPECT_EQ(got[0].to, std::vector<std::string>{"ann"});  // the place's editors
  }
}

TEST_F(Landing, NewChat) {
  Sent s;
  s.messageID = "<new@example.com>";
  s.subject = "=?UTF-8?Q?Caf=C3=A9?= plans ";
  landLetter(note(raw(s), {"Notes.Ann+Garden@torvane.test"}));
  auto list = listChats(chats());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].author, "zed@example.com");
  EXPECT_EQ(list[0].name, "Caf\u00e9 plans");
  // The tag is no part of the chat's mailbox.
  EXPECT_EQ(list[0].mailbox, "notes.ann@torvane.test");
  EXPECT_EQ(list[0].state, "open");
  EXPECT_EQ(list[0].created, kTs);
  EXPECT_TRUE(list[0].of.empty());
  auto m = readChatMessages(chats(), list[0].id);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].id, letterID("<new@example.com>"));
  EXPECT_TRUE(fs::exists(chats() + "/" + list[0].id + "/" + std::to_string(kTs) + "-" + m[0].id + ".json"));
}

TEST_F(Landing, Duplicates) {
  Sent s;
  s.messageID = "<twice@example.com>";
  // Twice, and to a second mailbox of the same place: once there.
  landLetter(note(raw(s)));
  landLetter(note(raw(s), {"notes.ann+again@torvane.test", "notes.ann@torvane.test"}));
  EXPECT_EQ(withID(letterID(s.messageID)).size(), 1u);
  EXPECT_EQ(listChats(chats()).size(), 1u);
  // To mailboxes of two places: once in each.
  s.messageID = "<both@example.com>";
  landLetter(note(raw(s), {"notes.ann@torvane.test", "blog.bob@torvane.test", "nobody.ann@torvane.test"}));
  EXPECT_EQ(withID(letterID(s.messageID)).size(), 1u);
  EXPECT_EQ(withID(letterID(s.messageID), "bob", "blog").size(), 1u);
  // Without a Message-Id the service's id names the letter.
  s.messageID = "";
  landLetter(note(raw(s), {"notes.ann@torvane.test"}, {}, "ses-no-mid"));
  landLetter(note(raw(s), {"notes.ann@torvane.test"}, {}, "ses-no-mid"));
  auto bare = withID("ses-no-mid");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].letter, "");
}

TEST_F(Landing, DuplicatesFollowTheChats) {
  Sent s;
  s.messageID = "<before@example.com>";
  landLetter(note(raw(s)));
  s.messageID = "<again@example.com>";
  landLetter(note(raw(s)));
  landLetter(note(raw(s)));
  ASSERT_EQ(withID(letterID(s.messageID)).size(), 1u);
  // Its chat deleted, the same letter lands again.
  std::string chat;
  for (auto& [c, m] : messages())
    if (m.id == letterID(s.messageID)) chat = c;
  ChatStore store = placeDisk("ann", "notes");
  ASSERT_FALSE(store.remove(".chats/" + chat));
  landLetter(note(raw(s)));
  auto again = withID(letterID(s.messageID));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(listChats(chats()).size(), 2u);
  // A place made anew under the old name holds none of the old one's letters.
  fs::remove_all(placeDir("ann", "notes"));
  place("ann", "notes");
  landLetter(note(raw(s)));
  EXPECT_EQ(withID(letterID(s.messageID)).size(), 1u);
}

TEST_F(Landing, EarlierLettersAsTheyAreNow) {
  auto send = [&](const std::string& mid, const std::string& body) {
    Sent s;
    s.messageID = mid;
    s.body = body;
    landLetter(note(raw(s)));
    return withID(letterID(mid)).at(0);
  };
  ChatMessage first = send("<e1@example.com>", "One.\r\n\r\nBest,\r\nZed Z.");
  // The first letter's words changed in its chat since: the signature is no longer one it ends with.
  std::string chat;
  for (auto& [c, m] : messages())
    if (m.id == first.id) chat = c;
  first.text = "One, said again.";
  ChatStore store = placeDisk("ann", "notes");
  StringBody body{chatMessageJSON(first).dump()};
  ASSERT_FALSE(store.put(messagePath(chat, first), body));
  EXPECT_EQ(send("<e2@example.com>", "Two.\r\n\r\nBest,\r\nZed Z.").text, "Two.\n\nBest,\nZed Z.");
  EXPECT_EQ(send("<e3@example.com>", "Three.\r\n\r\nBest,\r\nZed Z.").text, "Three.");
}

TEST_F(Landing, ReplyJoinsItsThread) {
  std::string t = thread({"zed@example.com"});
  Sent s;
  s.messageID = "<r1@example.com>";
  s.inReplyTo = replyTo(t);
  s.body = "Thanks, that works.\r\n\r\nOn Mon, 3 Jun 2024, Ann wrote:\r\n> the beds go in on Saturday";
  landLetter(note(raw(s)));
  auto m = readChatMessages(chats(), t);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].author, "zed@example.com");
  EXPECT_EQ(m[1].text, "Thanks, that works.");
  EXPECT_TRUE(m[1].point.at.empty());
  EXPECT_EQ(listChats(chats()).size(), 1u);
  // A reply naming the thread by its References alone joins it too.
  s.messageID = "<r2@example.com>";
  s.inReplyTo = "";
  s.more = "References: <elsewhere@example.com> " + replyTo(t) + "\r\n";
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), t).size(), 3u);
}

// What landing leaves in a chat's record is what a recount of the chat's files leaves, also when someone else
// spoke in the chat between two letters.
TEST_F(Landing, ChatRecordsAreAsARecountLeavesThem) {
  auto record = [&](const std::string& chat) { return testing::slurp(chats() + "/" + chat + "/chat.json"); };
  auto recounted = [&](const std::string& chat) {
    tallyChat(chats(), chat, true);
    return record(chat);
  };
  std::string t = thread({"zed@example.com"});
  Sent s;
  s.messageID = "<c1@example.com>";
  s.inReplyTo = replyTo(t);
  landLetter(note(raw(s)));
  std::string now = record(t);
  EXPECT_EQ(readChatMeta(chats(), t)->updated, kTs);
  EXPECT_EQ(recounted(t), now);

  annSays(t, "see you then", kTs + 5000, {"zed@example.com"});
  s.messageID = "<c2@example.com>";
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), t).size(), 4u);
  EXPECT_EQ(readChatMeta(chats(), t)->updated, kTs + 5000);
  now = record(t);
  EXPECT_EQ(recounted(t), now);

  Sent fresh;
  fresh.messageID = "<c3@example.com>";
  fresh.subject = "a new one";
  landLetter(note(raw(fresh)));
  std::string opened = chatOfLetter(fresh.messageID);
  ASSERT_FALSE(opened.empty());
  now = record(opened);
  EXPECT_NE(now.find("\"name\":\"a new one\""), std::string::npos) << now;
  EXPECT_EQ(recounted(opened), now);
}

// A reply is judged by the thread as it is when it comes: someone wrote to a second outside address meanwhile, so
// the next reply of the first goes apart.
TEST_F(Landing, RepliesMeetTheThreadAsItIsNow) {
  std::string t = thread({"zed@example.com"});
  Sent s;
  s.messageID = "<a1@example.com>";
  s.inReplyTo = replyTo(t);
  landLetter(note(raw(s)));
  ASSERT_EQ(readChatMessages(chats(), t).size(), 2u);

  annSays(t, "amy, you too", kTs + 1000, {"amy@example.net"});
  s.messageID = "<a2@example.com>";
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), t).size(), 3u);
  std::string apart = chatOfLetter(s.messageID);
  ASSERT_FALSE(apart.empty());
  EXPECT_NE(apart, t);
  EXPECT_EQ(readChatMeta(chats(), apart)->of, t);
}

TEST_F(Landing, StrangersCannotAnswer) {
  std::string t = thread({"zed@example.com"});
  Sent s;
  s.from = "yak@example.com";
  s.messageID = "<stranger@example.com>";
  s.inReplyTo = replyTo(t);
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), t).size(), 1u);
  EXPECT_EQ(listChats(chats()).size(), 1u);
  EXPECT_TRUE(withID(letterID(s.messageID)).empty());
  // A reply to a chat this place does not have opens a chat of its own.
  s.inReplyTo = replyTo(newID());
  landLetter(note(raw(s)));
  EXPECT_EQ(listChats(chats()).size(), 2u);
}

TEST_F(Landing, SideChats) {
  std::string t = thread({"zed@example.com", "amy@example.net"}, "two outside");
  Sent s;
  s.messageID = "<side1@example.com>";
  s.inReplyTo = replyTo(t);
  s.body = "first aside";
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), t).size(), 1u);  // the thread itself is untouched
  auto sideOf = [&](const std::string& author) {
    std::vector<ChatMeta> out;
    for (const auto& c : listChats(chats()))
      if (c.of == t && c.author == author) out.push_back(c);
    return out;
  };
  auto side = sideOf("zed@example.com");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0].name, "two outside");
  EXPECT_EQ(side[0].mailbox, "notes.ann@torvane.test");
  auto m = readChatMessages(chats(), side[0].id);
  ASSERT_EQ(m.size(), 1u);
  // The side chat's message points where the thread began.
  EXPECT_EQ(m[0].point.at, "plan.md");
  EXPECT_EQ(m[0].point.quote, "beds");
  // A second reply of the same outsider joins the same side chat; the other outsider gets one of their own.
  s.messageID = "<side2@example.com>";
  s.body = "second aside";
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), side[0].id).size(), 2u);
  s.from = "amy@example.net";
  s.messageID = "<side3@example.com>";
  landLetter(note(raw(s)));
  EXPECT_EQ(sideOf("zed@example.com").size(), 1u);
  EXPECT_EQ(sideOf("amy@example.net").size(), 1u);
  EXPECT_EQ(listChats(chats()).size(), 3u);
}

TEST_F(Landing, MembersAndViewersByMail) {
  share("ann", "notes", "carl edit");
  share("ann", "notes", "eve@example.net view");
  std::string everyone = thread({"*"}, "to all");
  Sent s;
  s.inReplyTo = replyTo(everyone);
  // A viewer who only overheard it answers apart; an editor answers in it.
  s.from = "bob@mail.example.org";
  s.messageID = "<bob@example.com>";
  landLetter(note(raw(s)));
  s.from = "carl@mail.example.org";
  s.messageID = "<carl@example.com>";
  landLetter(note(raw(s)));
  auto inThread = readChatMessages(chats(), everyone);
  ASSERT_EQ(inThread.size(), 2u);
  EXPECT_EQ(inThread[1].author, "carl");
  auto bobs = chatWhere(chats(), [&](const ChatMeta& c) { return c.of == everyone && c.author == "bob"; });
  ASSERT_TRUE(bobs);
  EXPECT_EQ(readChatMessages(chats(), *bobs).size(), 1u);
  // An e-mail viewer is no stranger to a chat that was not sent to them, and answers apart.
  std::string toZed = thread({"zed@example.com"});
  s.inReplyTo = replyTo(toZed);
  s.from = "Eve@Example.net";
  s.messageID = "<eve@example.com>";
  landLetter(note(raw(s)));
  EXPECT_EQ(readChatMessages(chats(), toZed).size(), 1u);
  EXPECT_TRUE(chatWhere(chats(), [&](const ChatMeta& c) { return c.of == toZed && c.author == "eve@example.net"; }));
  // Unauthenticated, the same address is a stranger there.
  s.messageID = "<eve2@example.com>";
  landLetter(note(raw(s), {"notes.ann@torvane.test"}, {"NONE", "PASS", "PASS"}));
  EXPECT_TRUE(withID(letterID(s.messageID)).empty());
}

std::string withFiles(const std::string& text, const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& mid) {
  std::string s = "From: zed@example.com\r\nSubject: files\r\nMessage-ID: " + mid +
                  "\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\n" +
                  text + "\r\n";
  for (const auto& [name, body] : files)
    s += "--x\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Encode(body) + "\r\n";
  return s + "--x--\r\n";
}

TEST_F(Landing, AttachmentsAndRoom) {
  std::string a(3000, 'a'), b(3000, 'b');
  // Room for the first file and not the second.
  env.set("TORVANE_STORAGE_LIMIT", std::to_string(storageUsed("ann") + 4000));
  std::string mid = "<room@example.com>";
  landLetter(note(withFiles("Two files.", {{"a.bin", a}, {"b.bin", b}}, mid)));
  auto got = withID(letterID(mid));
  ASSERT_EQ(got.size(), 1u);
  auto chat = listChats(chats()).at(0).id;
  std::string first = ".chats/" + chat + "/" + letterID(mid) + "/a.bin";
  EXPECT_EQ(got[0].point.at, first);
  EXPECT_TRUE(got[0].more.empty());
  EXPECT_EQ(got[0].text, "Two files.\na.bin\nb.bin, not kept: torvane.test/ann/notes is out of room");
  EXPECT_EQ(testing::slurp(chats() + "/" + chat + "/" + letterID(mid) + "/a.bin"), a);
  EXPECT_FALSE(fs::exists(chats() + "/" + chat + "/" + letterID(mid) + "/b.bin"));
  // The kept file was charged: no room is left for a file of the same size.
  EXPECT_LT(roomOf("ann").left, 3000);

  // With room enough both are kept, the second as a further point; a letter of files alone lands too.
  env.set("TORVANE_STORAGE_LIMIT", std::to_string(storageUsed("ann") + 10000));
  mid = "<roomy@example.com>";
  landLetter(note(withFiles("", {{"a.bin", a}, {"b.bin", b}}, mid)));
  got = withID(letterID(mid));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "a.bin\nb.bin");
  ASSERT_EQ(got[0].more.size(), 1u);
  EXPECT_TRUE(got[0].more[0].at.size() > 6 && got[0].more[0].at.substr(got[0].more[0].at.size() - 6) == "/b.bin");
}

TEST_F(Landing, NothingToSay) {
  // Only a page, or only quotes: nothing lands.
  landLetter(note(testing::slurp(std::string(TORVANE_SOURCE_DIR) + "/tests/fixtures/letters/html-only.eml")));
  Sent s;
  s.messageID = "<quotes@example.com>";
  s.body = "> all\r\n> quoted";
  landLetter(note(raw(s)));
  EXPECT_TRUE(listChats(chats()).empty());
  // A letter that does not parse as one address from one sender.
  s.from = "zed@example.com, amy@example.net";
  s.body = "words";
  landLetter(note(raw(s)));
  EXPECT_TRUE(listChats(chats()).empty());
  // A note whose letter can't be read.
  SesNote bad = note(raw(s));
  bad.content = "not base64!";
  landLetter(bad);
  EXPECT_TRUE(listChats(chats()).empty());
}

TEST_F(Landing, SignaturesAreCutFromTheSecondLetterOn) {
  auto send = [&](const std::string& mid, const std::string& body) {
    Sent s;
    s.messageID = mid;
    s.body = body;
    landLetter(note(raw(s)));
    auto got = withID(letterID(mid));
    return got.empty() ? std::string("(none)") : got[0].text;
  };
  EXPECT_EQ(send("<s1@example.com>", "One.\r\n\r\nBest,\r\nZed Z."), "One.\n\nBest,\nZed Z.");
  EXPECT_EQ(send("<s2@example.com>", "Two.\r\n\r\nBest,\r\nZed Z."), "Two.");
  EXPECT_EQ(send("<s3@example.com>", "Best,\r\nZed Z."), "Best,\nZed Z.");
  // Another sender's letters are not this one's.
  Sent amy;
  amy.from = "amy@example.net";
  amy.messageID = "<s4@example.com>";
  amy.body = "Three.\r\n\r\nBest,\r\nZed Z.";
  landLetter(note(raw(amy)));
  EXPECT_EQ(withID(letterID(amy.messageID)).at(0).text, "Three.\n\nBest,\nZed Z.");
}

TEST_F(Landing, LongSignaturesCompareWhole) {
  // Runs longer than what is kept of each letter between landings still compare line by line.
  std::string sig;
  for (int i = 0; i < 60; i++) sig += "\r\nline " + std::to_string(i);
  std::string other;
  for (int i = 0; i < 60; i++) other += "\r\nline " + std::to_string(i == 5 ? 99 : i);
  auto send = [&](const std::string& mid, const std::string& body) {
    Sent s;
    s.messageID = mid;
    s.body = body;
    landLetter(note(raw(s)));
    return withID(letterID(mid)).at(0).text;
  };
  send("<l1@example.com>", "First." + sig);
  EXPECT_EQ(send("<l2@example.com>", "Second." + sig), "Second.");
  // Parting at line 5: the 54 lines after it are the run.
  std::string kept = "Third.";
  for (int i = 0; i <= 5; i++) kept += "\nline " + std::to_string(i == 5 ? 99 : i);
  EXPECT_EQ(send("<l3@example.com>", "Third." + other), kept);
}

TEST_F(Landing, TheLongestRunOverEveryEarlierLetterIsCut) {
  auto send = [&](const std::string& mid, const std::string& body) {
    Sent s;
    s.messageID = mid;
    s.body = body;
    landLetter(note(raw(s)));
    return withID(letterID(mid)).at(0).text;
  };
  // Earlier letters that share a last line and part before it; each case lands too, as what is left of it.
  EXPECT_EQ(send("<r1@example.com>", "One.\r\nx\r\ny\r\nz"), "One.\nx\ny\nz");
  EXPECT_EQ(send("<r2@example.com>", "Two.\r\nw\r\nv\r\ny\r\nq"), "Two.\nw\nv\ny\nq");
  struct Case {
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {"A.\r\nx\r\ny\r\nz", "A."},               // all of r1's run
      {"B.\r\nv\r\ny\r\nq", "B."},               // r2's last three
      {"C.\r\nw\r\nv\r\ny\r\nq", "C."},          // r2's four
      {"D.\r\nu\r\ny\r\nz", "D.\nu"},            // r1's last two
      {"E.\r\nz", "E.\nz"},                      // one line is no run
      {"F.\r\nq\r\nw\r\nv\r\ny\r\nq", "F.\nq"},  // r2's four, not its "Two."
      {"G.\r\nE.\r\nz", "G."},                   // E whole, shorter than r1
  };
  int n = 0;
  for (const auto& c : cases)
    EXPECT_EQ(send("<case" + std::to_string(n++) + "@example.com>", c.body), c.text) << c.body;
}

TEST_F(Landing, BottomlessLettersNeverOverflow) {
  // On a connection's small stack, as the mail endpoint runs it.
  auto onSmallStack = [](const SesNote& n) {
    Signal done;
    spawnDetached(
        [&] {
          landLetter(n);
          done.close();
        },
        512 * 1024);
    done.wait();
  };
  // Each level a multipart of one part; the innermost holds the words.
  auto nest = [](int levels, const std::string& bottom) {
    std::string s;
    for (int i = 0; i < levels; i++)
      s += "Content-Type: multipart/mixed; boundary=\"d" + std::to_string(i) + "\"\r\n\r\n--d" + std::to_string(i) +
           "\r\n";
    s += bottom;
    for (int i = levels - 1; i >= 0; i--) s += "--d" + std::to_string(i) + "--\r\n";
    return s;
  };
  std::string deep = "From: zed@example.com\r\nSubject: deep\r\nMessage-ID: <deep@example.com>\r\n";
  deep +=
      "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n--top\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"top.txt\"\r\n\r\nnear the top\r\n--top\r\n";
  deep += nest(100000, "Content-Type: text/plain\r\n\r\nat the bottom\r\n") + "--top--\r\n";
  onSmallStack(note(deep));
  // Refused, or landed without what lies past the cap.
  for (auto& [chat, m] : messages()) {
    EXPECT_EQ(m.text, "top.txt");
    EXPECT_EQ(m.text.find("bottom"), std::string::npos);
  }

  // Deep, but not past reason: what lies near the top lands.
  std::string fair = "From: zed@example.com\r\nSubject: fair\r\nMessage-ID: <fair@example.com>\r\n";
  fair +=
      "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n--top\r\nContent-Type: text/plain\r\n\r\n"
      "words near the top\r\n--top\r\n";
  fair += nest(500, "Content-Type: text/plain; name=\"deep.txt\"\r\n\r\nat the bottom\r\n") + "--top--\r\n";
  onSmallStack(note(fair));
  auto got = withID(letterID("<fair@example.com>"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "words near the top");
  EXPECT_TRUE(got[0].point.at.empty());
}

TEST_F(Landing, OneLetterAtOnceLandsOnce) {
  Sent s;
  s.messageID = "<race@example.com>";
  std::string letter = raw(s);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { landLetter(note(letter)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(withID(letterID(s.messageID)).size(), 1u);
  EXPECT_EQ(listChats(chats()).size(), 1u);
}

TEST_F(Landing, LettersAtOnceIntoOneChat) {
  std::string t = thread({"zed@example.com"});
  std::string side = thread({"zed@example.com", "amy@example.net"}, "two outside");
  const int n = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      Sent s;
      s.messageID = "<many-" + std::to_string(i) + "@example.com>";
      s.inReplyTo = replyTo(t);
      s.body = "reply " + std::to_string(i);
      landLetter(note(raw(s)));
      s.messageID = "<aside-" + std::to_string(i) + "@example.com>";
      s.inReplyTo = replyTo(side);
      landLetter(note(raw(s)));
    });
  }
  for (auto& th : threads) th.join();
  // Every reply is in the thread, each once; the thread's record is whole and counts the latest.
  auto m = readChatMessages(chats(), t);
  ASSERT_EQ(m.size(), size_t(1 + n));
  std::set<std::string> ids;
  for (const auto& x : m) ids.insert(x.id);
  EXPECT_EQ(ids.size(), size_t(1 + n));
  auto meta = readChatMeta(chats(), t);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->updated, kTs);
  // The asides opened one side chat, which holds them all.
  std::vector<std::string> sides;
  for (const auto& c : listChats(chats()))
    if (c.of == side) sides.push_back(c.id);
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(readChatMessages(chats(), sides[0]).size(), size_t(n));
}

TEST_F(Landing, OutsidersOfAChat) {
  share("ann", "notes", "carl view");
  auto msg = [](std::string author, std::vector<std::string> to, std::string role = "user", std::string agent = "") {
    ChatMessage m;
    m.author = std::move(author);
    m.to = std::move(to);
    m.role = std::move(role);
    m.agent = std::move(agent);
    return m;
  };
  std::vector<ChatMessage> chat = {
      msg("ann", {"Zed@Example.com", "bob", "carl@mail.example.org"}),  // carl is a person of the place
      msg("Amy@Example.net", {"ann"}, ""),
      msg("ann", {"agent@example.org"}, "assistant", "claude"),  // the agent's receivers don't count
      msg("ann", {"someone@example.org"}, ""),                   // nor those of a message that is no person's
      msg("zed@example.com", {}),
      msg("ann", {"x@torvane.test", "ann@mail.example.org"}),  // the service's own domain; the author's own
  };
  EXPECT_EQ(outsidersOf("ann", "notes", chat),
            (std::vector<std::string>{"zed@example.com", "amy@example.net", "ann@mail.example.org"}));
}

TEST_F(Landing, LettersFromAPerson) {
  Sent s;
  s.messageID = "<lf1@example.com>";
  landLetter(note(raw(s)));
  std::string t = thread({"zed@example.com"});
  s.messageID = "<lf2@example.com>";
  s.inReplyTo = replyTo(t);
  landLetter(note(raw(s)));
  auto all = lettersFrom("ann", "notes", "zed@example.com");
  ASSERT_EQ(all.size(), 2u);
  auto inThread = lettersFrom("ann", "notes", "zed@example.com", {t});
  ASSERT_EQ(inThread.size(), 1u);
  EXPECT_EQ(inThread[0].id, letterID("<lf2@example.com>"));
  // ann's message in the thread came by no letter.
  EXPECT_TRUE(lettersFrom("ann", "notes", "ann").empty());
}

TEST_F(Landing, PlaceHelpers) {
  std::string id = idByLoc("ann", "notes").value_or("");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ((PlaceLoc{"ann", "notes"}.id()), id);
  EXPECT_EQ((PlaceLoc{"ann", ""}.id()), "@ann");
  EXPECT_EQ((PlaceLoc{"ann", "nothing"}.id()), "");
  ChatStore disk = placeDisk("ann", "notes");
  EXPECT_EQ(disk.id, id);
  EXPECT_EQ(disk.root, placeDir("ann", "notes"));
  EXPECT_TRUE(disk.who.empty());
  EXPECT_FALSE(disk.placed());

  EXPECT_EQ(pointedAt("ann", "notes", ""), "");
  EXPECT_EQ(pointedAt("ann", "notes", "https://example.com/x"), "https://example.com/x");
  EXPECT_EQ(pointedAt("ann", "notes", "a b/c#d.md"), "https://torvane.test/ann/notes/a%20b/c%23d.md");
  EXPECT_EQ(pointedAt("ann", "", "notes/x.md"), "https://torvane.test/ann/notes/x.md");

  testing::spit(placeDir("ann", "notes") + "/plan.md", "the plan\n");
  EXPECT_EQ(placeFile("ann", "notes", "plan.md", "ann").value_or("(none)"), "the plan\n");
  EXPECT_EQ(placeFile("ann", "", "notes/plan.md", "ann").value_or("(none)"), "the plan\n");
  EXPECT_EQ(placeFile("ann", "notes", "missing.md", "ann").value_or("(none)"), "(none)");
  EXPECT_EQ(placeFile("ann", "notes", "", "ann").value_or("(none)"), "(none)");
  EXPECT_EQ(placeFile("ann", "notes", "https://example.com/plan.md", "ann").value_or("(none)"), "(none)");
  EXPECT_EQ(placeFile("ann", "notes", ".", "ann").value_or("(none)"), "(none)");
  std::string big(10485761, 'x');
  testing::spit(placeDir("ann", "notes") + "/big.bin", big);
  EXPECT_EQ(placeFile("ann", "notes", "big.bin", "ann").value_or("(none)"), "(none)");
  big.pop_back();
  testing::spit(placeDir("ann", "notes") + "/big.bin", big);
  EXPECT_EQ(placeFile("ann", "notes", "big.bin", "ann").value_or("").size(), big.size());
}

}  // namespace
}  // namespace torvane
