/*
 * Checks how chats are kept on disk: the names and paths of their files, the JSON of messages and
 * descriptions, the merging of posted descriptions, the recount that derives fields from the
 * messages, and reads that may reuse what was read before. Tests on the fixture lay out chat
 * folders under a fresh temporary root, call the functions and then look at the files or the
 * returned values. The plain tests mostly run tables of input and expected output and touch no
 * disk. Where a message is counted, its file is written first and tallyChat runs after it, because
 * the recount works from what lies in the folder. Tests of kept reads write, wait, read once and
 * only then change a file, since otherwise nothing would have been kept that could go stale.
 */
#include "live/chat_files.h"
#include "cloud/tables.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/fs/atomic.h"
#include "base/json/json.h"
#include "places/repos.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::spit;

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing::slurp;

// Wall clock time in epoch milliseconds, the unit of the stored times, so a test can take it
// before and after a call and expect the time filled in to lie between the two.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ann's place "notes" in a temporary repositories root; its chats live in
// notes/.git/backstage/.chats.
class ChatFilesTest : public ::testing::Test {
 protected:
  // The order matters: the variable is set before initPaths so that the paths come out under the
  // temporary root, and chats is asked for last, when the paths and the repository folder are
  // there. An Err that tests true is a failure, hence ASSERT_FALSE.
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    fs::create_directories(dir.path() + "/repos/ann/notes/.git");
    chats = chatsDir("ann", "notes");
  }
  // Only the variable is taken back. The paths are not set up again here, so each test relies on
  // its own SetUp for them.
  void TearDown() override { unsetenv("TORVANE_REPOS_DIR"); }

  std::string chat(const std::string& id) const { return chats + "/" + id; }
  // Parses the raw file instead of going through readChatMeta, so a test sees the keys as they are
  // on disk, including that "id" is not among them. Text that is no JSON throws and fails the
  // test.
  json stored(const std::string& id) const { return json::parse(slurp(chat(id) + "/chat.json")); }
  // Merges the body as a client would post it. The result tests true when the merge was refused.
  Err post(const std::string& id, const std::string& body) {
    StringBody b(body);
    return mergeChatMeta(chats, id, b);
  }

  // googletest builds a new fixture object for each test, so no test sees the chats of another.
  testing::TempDir dir;
  std::string chats;
};

TEST_F(ChatFilesTest, ChatsLiveInTheBackstage) {
  EXPECT_EQ(chats, dir.path() + "/repos/ann/notes/.git/backstage/.chats");
  // An account space has no git folder: it is its own backstage.
  EXPECT_EQ(chatsDir("ann", ""), dir.path() + "/repos/ann/.chats");
  // An account name that would climb out of the root gives an empty path, not an error.
  EXPECT_EQ(chatsDir("../x", ""), "");
}

TEST(ChatRecords, MessagesEncodeInTheirOrderAndLeaveOutWhatIsEmpty) {
  struct Case {
    std::string in, out;
  };
  // The id, author, text and ts are written even when empty, the other fields only when they hold
  // something. A null reads as absent, the unknown key "extra" is dropped, an empty object inside
  // "more" stays as {}, and "<" and ">" come out as unicode escapes.
  const std::vector<Case> cases = {
      {"{}", R"({"id":"","author":"","text":"","ts":0})"},
      {R"({"branch":"dev","at":"a.md#p[1]","to":["*","Bob"],"more":[{"quote":"q","at":"b.md"},{}],"letter":"<m@x>",)"
       R"("ts":1700000000000,"text":"hi","role":"user","agent":"claude","author":"ann","id":"m1","quote":"w",)"
       R"("before":"b","after":"c","extra":5})",
       R"({"id":"m1","author":"ann","agent":"claude","role":"user","text":"hi","ts":1700000000000,)"
       R"("letter":"\u003cm@x\u003e",)"
       R"("more":[{"at":"b.md","quote":"q"},{}],"to":["*","Bob"],"at":"a.md#p[1]","quote":"w","before":"b",)"
       R"("after":"c","branch":"dev"})"},
      {R"({"id":"m2","agent":null,"to":null,"more":[],"at":""})", R"({"id":"m2","author":"","text":"","ts":0})"},
  };
  for (const auto& c : cases) {
    auto m = parseChatMessage(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(toWire(chatMessageJSON(*m)), c.out) << c.in;
  }
}

TEST(ChatRecords, WhatDoesNotDecodeIsNoMessage) {
  // One wrong type spoils the whole message: a time given as a string or a fraction, or a single
  // number among the names in "to". No partly filled message comes back.
  for (std::string bad : {R"({"ts":"1700000000000"})", R"({"ts":1.5})", R"({"text":5})", R"({"to":["a",1]})",
                          R"({"to":"bob"})", R"({"more":[5]})", R"({"at":["x"]})", "[]", "\"text\"", "{", ""})
    EXPECT_FALSE(parseChatMessage(bad)) << bad;
}

TEST(ChatRecords, DescriptionsEncodeInTheirOrder) {
  ChatMeta bare;
  bare.id = "c1";
  // A bare description still writes id, state and created; the other fields are left out.
  EXPECT_EQ(toWire(chatMetaJSON(bare)), R"({"id":"c1","state":"","created":0})");

  // The keys are given in exactly the reverse of the expected order, so the output order cannot be
  // an echo of the input.
  auto full = parseChatMeta(
      R"({"draft":{"id":"d","text":"soon"},"work":[{"agent":"claude","chat":"c2","who":"ann","id":"abc"}],)"
      R"("yours":true,"last":{"id":"m","text":"x"},"pins":[{"id":"p"}],"everyone":true,"agents":["claude"],)"
      R"("members":["bob"],"of":"c0","mailbox":"box@x.io","at":"ann/notes","place":"ann/notes@main","span":60000,)"
      R"("when":5,"updated":3,"created":2,"name":"plans","author":"ann","state":"open","id":"c2"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(toWire(chatMetaJSON(*full)),
            R"({"id":"c2","state":"open","author":"ann","name":"plans","created":2,"updated":3,"when":5,"span":60000,)"
            R"("place":"ann/notes@main","at":"ann/notes","mailbox":"box@x.io","of":"c0","members":["bob"],)"
            R"("agents":["claude"],"everyone":true,"pins":[{"id":"p","author":"","text":"","ts":0}],)"
            R"("last":{"id":"m","author":"","text":"x","ts":0},"yours":true,)"
            R"("work":[{"id":"abc","who":"ann","agent":"claude","chat":"c2"}],)"
            R"("draft":{"id":"d","author":"","text":"soon","ts":0}})");
  // A field of the wrong type makes the whole description unreadable, just as with messages.
  EXPECT_FALSE(parseChatMeta(R"({"when":"tomorrow"})"));
  EXPECT_FALSE(parseChatMeta(R"({"everyone":1})"));
}

TEST(ChatPaths, ChatFileSplitsIdAndRest) {
  struct Case {
    std::string path, chat, rest;
    bool ok;
  };
  // Only the first name after ".chats/" is the chat; the rest keeps its slashes, as in
  // "drafts/ann". A chat folder with or without its closing slash gives an empty rest and is still
  // ok. An empty id, "." and ".." are refused, and then both strings stay empty.
  const std::vector<Case> cases = {
      {".chats/c1/chat.json", "c1", "chat.json", true},
      {".chats/c1/drafts/ann", "c1", "drafts/ann", true},
      {".chats/c1", "c1", "", true},
      {".chats/c1/", "c1", "", true},
      {".chats/", "", "", false},
      {".chats", "", "", false},
      {".chats//chat.json", "", "", false},
      {".chats/../.people", "", "", false},
      {".chats/./chat.json", "", "", false},
      {".chatsx/c1/chat.json", "", "", false},
      {"a/.chats/c1/chat.json", "", "", false},
  };
  for (const auto& c : cases) {
    ChatPath p = chatFile(c.path);
    EXPECT_EQ(p.ok, c.ok) << c.path;
    EXPECT_EQ(p.chat, c.chat) << c.path;
    EXPECT_EQ(p.rest, c.rest) << c.path;
  }
}

TEST(ChatPaths, MessageNames) {
  // The part between the dash and ".json" needs just one character and may hold more dashes or be
  // a lone dot, so "1700000000000-..json" is a name.
  for (std::string yes : {"1700000000000-m1.json", "0000000000000-a-b.json", "1700000000000-..json"})
    EXPECT_TRUE(isMessageName(yes)) << yes;
  for (std::string no : {"170000000000-m1.json", "17000000000000-m1.json", "1700000000000-m1", "1700000000000-.json",
                         "1700000000000-m1.json.tmp", "1700000000000_m1.json", "1700000000000-a/b.json",
                         "x1700000000000-m1.json", "chat.json", "drafts"})
    EXPECT_FALSE(isMessageName(no)) << no;

  ChatMessage m;
  m.id = "m1";
  m.ts = 42;
  // The time 42 is padded to thirteen digits. This makes the order of names the order of times,
  // and without the padding isMessageName would refuse the file.
  EXPECT_EQ(messagePath("c1", m), ".chats/c1/0000000000042-m1.json");
  EXPECT_TRUE(isMessageName(chatFile(messagePath("c1", m)).rest));
}

// The message names as the pattern ^\d{13}-[^/]+\.json$ tells them, for names built from pieces at each place of it:
// digits and near-digits, the dash, the middle (ASCII, UTF-8, bytes that are no UTF-8, a slash, a line end) and ends.
TEST(ChatPaths, MessageNamesAsThePatternTellsThem) {
  // RE2 reads the name as UTF-8, so [^/] matches whole characters only and bytes that form none
  // make the match fail. \d stands for ASCII digits alone. isMessageName has to agree on both
  // points.
  RE2 pattern(R"(^\d{13}-[^/]+\.json$)");
  std::vector<std::string> heads = {"1700000000000", "170000000000", "17000000000000", "170000000000a", "\xd9\xa1" "700000000000", ""};
  std::vector<std::string> dashes = {"-", "_", "", "--"};
  // The last entry gives its length because a plain literal would end at the zero byte.
  std::vector<std::string> middles = {"m1", "a", "", ".", "a/b", "/", "a\nb", "caf\xc3\xa9", "\xff", "\xc3", "a\xe2\x82",
                                      "\xed\xa0\x80", "\xc0\xaf", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "x.json", std::string("a\0b", 3)};
  std::vector<std::string> ends = {".json", ".json.tmp", ".JSON", "json", ".jso", ""};
  int told = 0;
  for (const auto& h : heads)
    for (const auto& d : dashes)
      for (const auto& m : middles)
        for (const auto& e : ends) {
          std::string name = h + d + m + e;
          bool want = RE2::FullMatch(name, pattern);
          EXPECT_EQ(isMessageName(name), want) << name;
          told += want;
        }
  // Had the pattern accepted nothing, a function that always says no would agree with it
  // everywhere. The count shows that accepted names were compared as well.
  EXPECT_GT(told, 10);
}

TEST(ChatPaths, TheirDraft) {
  struct Case {
    std::string rest, who;
    bool draft, theirs;
  };
  // "draft" tells that the path is the drafts folder or lies below it; "theirs" also needs exactly
  // one further name that equals the person, whatever the case of the letters. An empty person,
  // "." and ".." own no draft even where the text matches, and "drafts/ann/x" is too deep to be
  // ann's.
  const std::vector<Case> cases = {
      {"drafts", "ann", true, false},
      {"drafts/ann", "ann", true, true},
      {"drafts/Ann", "aNN", true, true},
      {"drafts/ann", "", true, false},
      {"drafts/", "ann", true, false},
      {"drafts/bob", "ann", true, false},
      {"drafts/ann/x", "ann", true, false},
      {"drafts/..", "..", true, false},
      {"drafts/.", ".", true, false},
      {"draftsann", "ann", false, false},
      {"drafts.json", "ann", false, false},
      {"chat.json", "ann", false, false},
      {"", "ann", false, false},
  };
  for (const auto& c : cases) {
    DraftPath d = theirDraft(c.rest, c.who);
    EXPECT_EQ(d.draft, c.draft) << c.rest << " " << c.who;
    EXPECT_EQ(d.theirs, c.theirs) << c.rest << " " << c.who;
  }
}

TEST(Glimpse, CollapsesAndCuts) {
  struct Case {
    std::string text;
    size_t n;
    std::string out;
  };
  // Runs of white space become one space, the ends are trimmed, and n then counts characters, not
  // bytes. "a   b \n  c" collapses to "a b c": a limit of 5 holds it all, a limit of 2 leaves "a "
  // and adds the ellipsis. "héllo wörld" has 11 characters and fits 11 uncut. Blank text gives an
  // empty string without an ellipsis.
  const std::vector<Case> cases = {
      {"a   b \n  c", 2, "a …"},
      {"a   b \n  c", 5, "a b c"},
      {"  a\tb  ", 3, "a b"},
      {"héllo wörld", 4, "héll…"},
      {"héllo wörld", 11, "héllo wörld"},
      {"one\u00a0two\u3000three", 20, "one two three"},
      {"abc", 0, "…"},
      {" \n\t ", 3, ""},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(glimpse(c.text, c.n), c.out) << c.text << " " << c.n;
}

TEST_F(ChatFilesTest, MergeRules) {
  struct Case {
    std::string name;
    std::string before;  // the stored chat.json, "" when there is none
    std::string posted;
    json expect;  // fields the stored record must hold afterwards
  };
  // A stored author wins over a posted one unless it is empty. Other posted keys replace the
  // stored ones, and keys not posted stay. A missing "updated" is filled from "created": with
  // created 1 stored and only an author posted, updated becomes 1. A stored text that is no JSON
  // is treated as an empty record.
  const std::vector<Case> cases = {
      {"the stored author stays",
       R"({"author":"ann","created":1,"state":"open","updated":2})",
       R"({"author":"mallory","name":"plans"})",
       {{"author", "ann"}, {"name", "plans"}, {"created", 1}, {"updated", 2}}},
      {"a first author can be set",
       R"({"created":1,"state":"open"})",
       R"({"author":"bob"})",
       {{"author", "bob"}, {"created", 1}, {"updated", 1}}},
      {"an empty author is none", R"({"author":"","created":1})", R"({"author":"bob"})", {{"author", "bob"}}},
      {"missing keys stay as stored",
       R"({"created":1,"updated":9,"name":"old","state":"open"})",
       R"({"state":"archived"})",
       {{"state", "archived"}, {"updated", 9}, {"name", "old"}, {"created", 1}}},
      {"sent keys are set",
       R"({"created":1,"updated":9})",
       R"({"updated":12,"when":99,"span":5})",
       {{"updated", 12}, {"when", 99}, {"span", 5}}},
      {"an unreadable record counts as empty", "not json", R"({"created":7})", {{"created", 7}, {"updated", 7}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a chat of its own, so that no record is left over from the case before.
    std::string id = "c" + std::to_string(n++);
    if (!c.before.empty()) spit(chat(id) + "/chat.json", c.before);
    ASSERT_FALSE(post(id, c.posted)) << c.name;
    json got = stored(id);
    // Only the listed fields are compared. A missing key reads as null here and fails the
    // comparison instead of throwing.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(got[k], v) << c.name << ": " << k;
    // The folder name is the id, so it is never stored a second time in the file.
    EXPECT_FALSE(got.contains("id")) << c.name;
  }
}

TEST_F(ChatFilesTest, MergeFillsTimesDropsIdAndSortsKeys) {
  int64_t before = nowMs();
  // No times are posted, so the merge must take the clock for "created" and copy it to "updated".
  // The keys are out of order to show that the file sorts them.
  ASSERT_FALSE(post("c1", R"({"state":"open","id":"c1","name":"n","author":"ann"})"));
  int64_t after = nowMs();
  std::string text = slurp(chat("c1") + "/chat.json");
  json got = json::parse(text);
  ASSERT_TRUE(got["created"].is_number_integer());
  EXPECT_GE(got["created"].get<int64_t>(), before);
  EXPECT_LE(got["created"].get<int64_t>(), after);
  EXPECT_EQ(got["updated"], got["created"]);
  // Compares the exact bytes: sorted keys, no spaces and no "id".
  EXPECT_EQ(text, R"({"author":"ann","created":)" + got["created"].dump() + R"(,"name":"n","state":"open","updated":)" +
                      got["created"].dump() + "}");
  struct stat st {};
  ASSERT_EQ(stat((chat("c1") + "/chat.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so none of them may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ChatFilesTest, ABodyThatIsNoObjectChangesNothing) {
  const std::string kept = R"({"author":"ann","created":1,"updated":2})";
  spit(chat("c1") + "/chat.json", kept);
  // Valid JSON that is no object is refused just like cut off or empty text, and null does not
  // count as an empty object.
  for (std::string body : {"[1,2]", "\"x\"", "{\"a\":", "", "null"}) {
    EXPECT_TRUE(post("c1", body)) << body;
    EXPECT_EQ(slurp(chat("c1") + "/chat.json"), kept) << body;
  }
  EXPECT_TRUE(post("c2", "[]"));
  // A refused body must not leave an empty chat folder behind.
  EXPECT_FALSE(fs::exists(chat("c2")));
}

TEST_F(ChatFilesTest, ChatIdsThatLeaveTheirFolderAreRefused) {
  // Joined to the chats folder, "" and "." would name that folder itself and ".." its parent,
  // which is why both places are checked for a stray chat.json afterwards. The backslash is
  // refused as well, although it is an ordinary character in a Linux file name.
  for (std::string id : {"..", ".", "", "a/b", "a\\b"}) {
    EXPECT_TRUE(post(id, R"({"state":"open"})")) << id;
    tallyChat(chats, id, true);
    EXPECT_FALSE(readChatMeta(chats, id)) << id;
  }
  EXPECT_FALSE(fs::exists(chats + "/chat.json"));
  EXPECT_FALSE(fs::exists(fs::path(chats).parent_path() / "chat.json"));
}

TEST_F(ChatFilesTest, AFirstMessageOpensTheChat) {
  int64_t before = nowMs();
  // One hour is 3600 * 1000 ms. With the message that far ahead, "updated" can only have come from
  // it and not from the clock.
  int64_t ts = before + 3600 * 1000;  // said "later" than the write, so updated follows it
  spit(chat("c1") + "/" + std::to_string(ts) + "-m1.json",
       R"({"id":"m1","author":"ann","text":"hi","ts":)" + std::to_string(ts) + "}");
  tallyChat(chats, "c1", true);
  int64_t after = nowMs();
  json got = stored("c1");
  EXPECT_EQ(got["state"], "open");
  EXPECT_GE(got["created"].get<int64_t>(), before);
  EXPECT_LE(got["created"].get<int64_t>(), after);
  EXPECT_EQ(got["updated"], ts);

  // An older message than the chat leaves updated at the chat's creation.
  spit(chat("c2") + "/chat.json", R"({"created":5000,"updated":99999,"state":"open"})");
  spit(chat("c2") + "/0000000001000-m.json", R"({"id":"m","text":"old","ts":1000})");
  tallyChat(chats, "c2", false);
  // The result is the later of creation and newest message, here 5000 against 1000. The stored
  // 99999 is not considered. The false argument does not stop an existing description from being
  // recounted.
  EXPECT_EQ(stored("c2")["updated"], 5000);
}

// Writers of one chat and of many at once, each message followed by its recount as the
// chat store runs them: every stored "updated" ends as a full count of the messages says.
TEST_F(ChatFilesTest, RecountsOfConcurrentWritersLoseNoMessage) {
  // Eight threads write 100 messages each into "one", 800 in all. Two threads share each of the
  // four other chats, which end with 200.
  constexpr int kThreads = 8, kEach = 100, kMany = 4;
  // Builds a message file name with the time padded to thirteen digits, so that the reader accepts
  // it. The buffer must hold the digits, the id and the ending, or snprintf would cut the name
  // short.
  auto name = [](int64_t ts, const std::string& id) {
    char buf[64];
    snprintf(buf, sizeof buf, "%013lld-%s.json", static_cast<long long>(ts), id.c_str());
    return std::string(buf);
  };
  std::vector<std::string> ids{"one"};
  for (int k = 0; k < kMany; k++) ids.push_back("many-" + std::to_string(k));
  for (const auto& id : ids) spit(chat(id) + "/chat.json", R"({"created":1,"updated":1,"state":"open"})");
  std::atomic<int> lost{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Every thread writes into "one"; each also into one of the many.
        for (const std::string& id : {std::string("one"), ids[1 + t % kMany]}) {
          // Gives each thread and round its own time: thread 3 in round 2 gets 1000 + 16 + 3 =
          // 1019. Times within one chat therefore never tie, and the highest is 1799.
          int64_t ts = 1000 + int64_t(i) * kThreads + t;
          std::string mid = "m" + std::to_string(t) + "-" + std::to_string(i);
          // The message has to be in place before its recount, which could not count it otherwise.
          writeAtomic(chat(id) + "/" + name(ts, mid),
                      R"({"id":")" + mid + R"(","text":"hi","ts":)" + std::to_string(ts) + "}", 0644);
          tallyChat(chats, id, true);
          // Every recount from now on sees this message: none may take its time back.
          auto meta = readChatMeta(chats, id);
          // An older time here would mean that another thread's recount, made from an earlier view
          // of the folder, had overwritten a newer one.
          if (!meta || meta->updated < ts) lost++;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(lost.load(), 0);
  for (const auto& id : ids) {
    auto meta = readChatMeta(chats, id);
    ASSERT_TRUE(meta) << id;
    auto messages = readChatMessages(chats, id);
    EXPECT_EQ(messages.size(), size_t(id == "one" ? kThreads * kEach : kThreads / kMany * kEach)) << id;
    // Counts again from the messages just read and compares with what the many recounts left in
    // the file.
    EXPECT_EQ(meta->updated, tallied(messages, *meta).updated) << id;
  }
  // 1000 + 99 * 8 + 7 = 1799, the time of the last message of the last thread.
  EXPECT_EQ(stored("one")["updated"], 1000 + (kEach - 1) * kThreads + kThreads - 1);

  // A message replaced by one said earlier takes its time back out of the count.
  int64_t top = 1000 + (kEach - 1) * kThreads + kThreads - 1;
  std::string last =
      chat("one") + "/" + name(top, "m" + std::to_string(kThreads - 1) + "-" + std::to_string(kEach - 1));
  // The file keeps its name with 1799 but now says ts 7. The recount goes by the content, so the
  // newest time left is 1798.
  writeAtomic(last, R"({"id":"x","text":"hi","ts":7})", 0644);
  tallyChat(chats, "one", false);
  EXPECT_EQ(stored("one")["updated"], top - 1);
}

// What was read of a chat's files is used again only while each file is the same one.
TEST_F(ChatFilesTest, MessagesReadAgainSeeEveryChange) {
  const std::string a = chat("c1") + "/0000000000001-a.json", b = chat("c1") + "/0000000000002-b.json";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> texts;
  } cases[] = {
      {"a file rewritten in place, same size",
       [&] { std::ofstream(a, std::ios::trunc) << R"({"id":"a","text":"AA","ts":1})"; },
       {"AA", "bb"}},
      {"a file replaced by a rename", [&] { writeAtomic(b, R"({"id":"b","text":"BB","ts":2})", 0644); }, {"aa", "BB"}},
      {"a file removed", [&] { fs::remove(a); }, {"bb"}},
      {"a file added",
       [&] { spit(chat("c1") + "/0000000000003-c.json", R"({"id":"c","text":"cc","ts":3})"); },
       {"aa", "bb", "cc"}},
      {"a file that stops decoding", [&] { std::ofstream(a, std::ios::trunc) << "{nope"; }, {"bb"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(chat("c1"));
    spit(a, R"({"id":"a","text":"aa","ts":1})");
    spit(b, R"({"id":"b","text":"bb","ts":2})");
    // Old enough to be kept, then read once so that they are.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // This first read is what fills the kept state. Without it the change would come before
    // anything was kept, and the case would prove nothing.
    ASSERT_EQ(readChatMessages(chats, "c1").size(), 2u) << c.what;
    c.change();
    std::vector<std::string> texts;
    for (const auto& m : readChatMessages(chats, "c1")) texts.push_back(m.text);
    EXPECT_EQ(texts, c.texts) << c.what;
  }
}

// Once read, a chat is kept; each change after that shows at the next read, however soon it comes, through
// whatever spelling of the folder it is read.
TEST_F(ChatFilesTest, AKeptChatShowsEveryChangeAtOnce) {
  const std::string a = chat("c1") + "/0000000000001-a.json", b = chat("c1") + "/0000000000002-b.json";
  // "linked" is no message name and is not read on its own account; it counts only through the
  // link made further down. Its target lies inside the chat folder, unlike the link in a later
  // test that leads out of it and is skipped.
  const std::string outside = chat("c1") + "/linked";
  auto texts = [&](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& m : readChatMessages(folder, "c1")) out.push_back(m.text);
    return out;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> texts;
    std::string name;  // the description's name after the change
  } cases[] = {
      {"a file rewritten in place, same size",
       [&] { std::ofstream(a, std::ios::trunc) << R"({"id":"a","text":"AA","ts":1})"; },
       {"AA", "bb"},
       "one"},
      {"a file cut short in place", [&] { fs::resize_file(b, 3); }, {"aa"}, "one"},
      {"the description rewritten in place",
       [&] { std::ofstream(chat("c1") + "/chat.json", std::ios::trunc) << R"({"name":"two","created":1})"; },
       {"aa", "bb"},
       "two"},
      {"the folder moved away and another put in its place",
       [&] {
         // The kept files live on under the old folder, unchanged. Only the path c1 now leads to
         // other files, and the read must follow the path.
         fs::rename(chat("c1"), chat("old"));
         spit(chat("c1") + "/0000000000005-e.json", R"({"id":"e","text":"ee","ts":5})");
         spit(chat("c1") + "/chat.json", R"({"name":"new","created":1})");
         // What changes in the folder that moved away is no longer the chat's.
         std::ofstream(chat("old") + "/0000000000001-a.json", std::ios::trunc) << R"({"id":"a","text":"xx","ts":1})";
       },
       {"ee"},
       "new"},
      {"a message that is a link, its file rewritten",
       [&] { std::ofstream(outside, std::ios::trunc) << R"({"id":"l","text":"LL","ts":3})"; },
       {"aa", "bb", "LL"},
       "one"},
      {"a message file made a folder",
       [&] {
         // A folder may carry a message name, but only a file is read as a message.
         fs::remove(a);
         fs::create_directory(a);
       },
       {"bb"},
       "one"},
  };
  for (const auto& c : cases) {
    fs::remove_all(chat("c1"));
    fs::remove_all(chat("old"));
    spit(a, R"({"id":"a","text":"aa","ts":1})");
    spit(b, R"({"id":"b","text":"bb","ts":2})");
    spit(chat("c1") + "/chat.json", R"({"name":"one","created":1})");
    spit(outside, R"({"id":"l","text":"ll","ts":3})");
    // The link case is recognized by the word "link" in its description, so rewording a
    // description can change what the case sets up.
    bool link = std::string(c.what).find("link") != std::string::npos;
    // A relative target is resolved from the folder the link stands in, so this points at the
    // chat's own "linked".
    if (link) fs::create_symlink("linked", chat("c1") + "/0000000000003-l.json");
    // Old enough for any keeping, then read through two spellings of the folder so that both keep it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Both spellings name the same folder. Whatever is kept for either of them has to notice the
    // change.
    for (const std::string& folder : {chats, chats + "/."}) {
      ASSERT_EQ(texts(folder).size(), link ? 3u : 2u) << c.what;
      ASSERT_TRUE(readChatMeta(folder, "c1")) << c.what;
    }
    c.change();
    for (const std::string& folder : {chats, chats + "/."}) {
      EXPECT_EQ(texts(folder), c.texts) << c.what << " through " << folder;
      auto meta = readChatMeta(folder, "c1");
      ASSERT_TRUE(meta) << c.what;
      EXPECT_EQ(meta->name, c.name) << c.what << " through " << folder;
      // The joint read must agree with the separate reads of messages and description.
      ChatRead read = readChat(folder, "c1");
      EXPECT_EQ(read.messages.size(), c.texts.size()) << c.what << " through " << folder;
    }
    // And the chat is still followed after that change.
    spit(chat("c1") + "/0000000000009-z.json", R"({"id":"z","text":"zz","ts":9})");
    std::vector<std::string> more = c.texts;
    more.push_back("zz");
    for (const std::string& folder : {chats, chats + "/."})
      EXPECT_EQ(texts(folder), more) << c.what << ", then a message more, through " << folder;
  }
  // Changes made faster than any clock tick, each read at once.
  fs::remove_all(chat("c1"));
  spit(a, R"({"id":"a","text":"0","ts":1})");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (int i = 1; i < 200; i++) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the next read. The size is the same in every round and the digit differs from the
    // round before, so neither size nor a coarse file time can be relied on to tell the rounds
    // apart.
    std::ofstream(a, std::ios::trunc) << R"({"id":"a","text":")" << i % 10 << R"(","ts":1})";
    ASSERT_EQ(texts(chats), std::vector<std::string>{std::to_string(i % 10)}) << "round " << i;
  }
}

// More chats than are ever watched at once: those past the watched ones are still read as they are now.
TEST_F(ChatFilesTest, ChatsPastTheWatchedOnesShowTheirChangesToo) {
  // This makes 8208 chats, 16 more than 8192.
  constexpr int kChats = 8192 + 16;
  auto file = [&](int i) { return chat("c" + std::to_string(i)) + "/0000000000001-a.json"; };
  for (int i = 0; i < kChats; i++) {
    spit(file(i), R"({"id":"a","text":"aa","ts":1})");
    spit(chat("c" + std::to_string(i)) + "/chat.json", R"({"name":"one","created":1})");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Reads each chat once, in order, so that all of them have been read before any file changes.
  for (int i = 0; i < kChats; i++) ASSERT_EQ(readChatMessages(chats, "c" + std::to_string(i)).size(), 1u) << i;
  // In place and of the same size, the first chats and the last.
  std::vector<int> changed{0, 1, 2};
  // Together with chats 0 to 2 this picks 8192 to 8207, 19 chats from both ends of the reading
  // order.
  for (int i = kChats - 16; i < kChats; i++) changed.push_back(i);
  for (int i : changed) std::ofstream(file(i), std::ios::trunc) << R"({"id":"a","text":"AA","ts":1})";
  for (int i : changed) {
    auto messages = readChatMessages(chats, "c" + std::to_string(i));
    ASSERT_EQ(messages.size(), 1u) << i;
    EXPECT_EQ(messages[0].text, "AA") << i;
    auto meta = readChatMeta(chats, "c" + std::to_string(i));
    ASSERT_TRUE(meta) << i;
    EXPECT_EQ(meta->name, "one") << i;
  }
}

TEST_F(ChatFilesTest, OnlyOpeningWritesMakeADescription) {
  spit(chat("c1") + "/seen", "");
  // The last argument says whether the write may open the chat. With false and no description
  // stored, none is made.
  tallyChat(chats, "c1", false);  // another file in the chat folder
  EXPECT_FALSE(fs::exists(chat("c1") + "/chat.json"));
  EXPECT_FALSE(readChatMeta(chats, "c1"));

  spit(chat("c1") + "/drafts/ann", R"({"id":"d","author":"ann","text":"wip","ts":1})");
  tallyChat(chats, "c1", true);  // a draft write opens it
  auto meta = readChatMeta(chats, "c1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, "open");
  EXPECT_EQ(meta->id, "c1");
  // With no message to count, "updated" falls back to the creation time, although the draft
  // carries a ts of its own.
  EXPECT_EQ(meta->updated, meta->created);  // a draft is no message
}

TEST(Tally, DerivedFields) {
  // The defaults leave out recipients, agent and point, so each case names only what it is about.
  auto msg = [](std::string id, int64_t ts, std::string text, std::vector<std::string> to = {}, std::string agent = "",
                std::string at = "") {
    ChatMessage m;
    m.id = id;
    m.ts = ts;
    m.text = text;
    m.to = to;
    m.agent = agent;
    m.point.at = at;
    return m;
  };
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    int64_t updated;
    std::vector<std::string> agents, pins;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"no messages", {}, 100, {}, {}, ""},
      {"claude named with capitals",
       {msg("a", 200, "hi", {"Claude"}), msg("b", 300, "  ", {}, "", "x.md"), msg("c", 250, "\n")},
       300,
       {"claude"},
       {"a", "b"},
       "a"},
      {"claude spoke", {msg("a", 50, "q"), msg("b", 60, "answer", {}, "claude")}, 100, {"claude"}, {"a"}, "b"},
      {"an address of claude is no name", {msg("a", 150, "q", {"claude@x.io", "*"})}, 150, {}, {"a"}, "a"},
      {"points pin",
       {msg("a", 110, "x", {}, "", "a.md"), msg("b", 120, "y", {}, "", "b.md"), msg("c", 130, "z")},
       130,
       {},
       {"a", "b"},
       "c"},
  };
  for (const auto& c : cases) {
    ChatMeta meta;
    meta.created = 100;
    meta.updated = 99999;  // a stored value counts for nothing
    // Stored agents are thrown away and derived anew, while a field like the name, which no
    // message tells, has to survive.
    meta.agents = {"someone"};
    meta.name = "kept";
    ChatMeta t = tallied(c.messages, meta);
    EXPECT_EQ(t.updated, c.updated) << c.name;
    EXPECT_EQ(t.agents, c.agents) << c.name;
    std::vector<std::string> pins;
    for (const auto& p : t.pins) pins.push_back(p.id);
    EXPECT_EQ(pins, c.pins) << c.name;
    EXPECT_EQ(t.last ? t.last->id : "", c.last) << c.name;
    EXPECT_EQ(t.name, "kept") << c.name;
  }
}

TEST_F(ChatFilesTest, MessagesAreReadInNameOrderAndBadOnesSkipped) {
  // The latest message is written first, so the expected order must come from the names and not
  // from the order of creation.
  spit(chat("c1") + "/0000000000003-c.json", R"({"id":"c","text":"third","ts":3})");
  spit(chat("c1") + "/0000000000001-a.json", R"({"id":"a","text":"first","ts":1})");
  spit(chat("c1") + "/0000000000002-b.json", R"({"id":"b","text":5})");    // does not decode
  spit(chat("c1") + "/0000000000002-bb.json", "not json");                 // nor this
  spit(chat("c1") + "/000000000002-x.json", R"({"id":"x","text":"no"})");  // 12 digits
  spit(chat("c1") + "/0000000000004-y", R"({"id":"y","text":"no"})");      // no ".json"
  spit(chat("c1") + "/drafts/ann", R"({"id":"d","text":"draft"})");
  spit(chat("c1") + "/chat.json", R"({"state":"open"})");
  spit(dir.path() + "/outside.json", R"({"id":"out","text":"secret","ts":9})");
  // The name is a valid one, but the link leads out of the chat folder, so its content must not
  // show up.
  fs::create_symlink(dir.path() + "/outside.json", chat("c1") + "/0000000000009-out.json");
  // A folder with a valid message name has to be passed over without spoiling the rest of the
  // read.
  fs::create_directories(chat("c1") + "/0000000000005-dir.json");

  std::vector<std::string> ids;
  for (const auto& m : readChatMessages(chats, "c1")) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // A missing chat and a refused id both read as no messages, not as an error.
  EXPECT_TRUE(readChatMessages(chats, "missing").empty());
  EXPECT_TRUE(readChatMessages(chats, "..").empty());
}

TEST_F(ChatFilesTest, DescriptionsReadWithTheirId) {
  spit(chat("c1") + "/chat.json", R"({"id":"other","state":"open","created":4,"author":"ann"})");
  spit(chat("c2") + "/chat.json", R"({"state":"open","created":"soon"})");
  spit(chat("c3") + "/chat.json", "[]");
  auto meta = readChatMeta(chats, "c1");
  ASSERT_TRUE(meta);
  // The folder name wins over the "other" stored in the file.
  EXPECT_EQ(meta->id, "c1");
  EXPECT_EQ(meta->created, 4);
  EXPECT_EQ(meta->author, "ann");
  // A wrong type, a JSON array and a missing file all give no description.
  for (std::string id : {"c2", "c3", "c4"}) EXPECT_FALSE(readChatMeta(chats, id)) << id;
}

TEST_F(ChatFilesTest, DraftsOfAPerson) {
  spit(chat("c1") + "/drafts/ann", R"({"id":"d","author":"ann","text":"half a thought","ts":1})");
  spit(chat("c1") + "/drafts/bob", R"({"id":"d","author":"bob","text":"  \n","ts":1})");
  spit(chat("c1") + "/drafts/cat", "{");
  struct Case {
    std::string person;
    bool found;
  };
  // The person is matched without regard to case, so "ANN" finds the file "ann". A blank draft and
  // one that does not decode count as none. "../drafts/ann" would reach ann's file if it were
  // joined as a path, so it must be refused before that.
  for (const Case& c : std::vector<Case>{{"ann", true},
                                         {"ANN", true},
                                         {"bob", false},
                                         {"cat", false},
                                         {"dan", false},
                                         {"", false},
                                         {"..", false},
                                         {".", false},
                                         {"../drafts/ann", false}}) {
    auto d = draftOf(chats, "c1", c.person);
    EXPECT_EQ(bool(d), c.found) << c.person;
    if (d) {
      EXPECT_EQ(d->text, "half a thought");
    }
  }
}

TEST_F(ChatFilesTest, SayingEndsOnlyTheAuthorsOwnRegularDraft) {
  struct Case {
    std::string author;  // as the message file gives it ("-" for none at all)
    std::string draft;   // the entry under drafts/ that must go, "" for none
  };
  // "Ann" ends the draft stored as "ann". The other authors are empty, missing or would work as
  // paths, and must end none.
  const std::vector<Case> cases = {
      {"Ann", "ann"}, {"", ""}, {".", ""}, {"..", ""}, {"-", ""}, {"a/b", ""}, {"a\\b", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(n++);
    spit(chat(id) + "/chat.json", R"({"state":"open"})");
    for (std::string who : {"ann", "bob"}) spit(chat(id) + "/drafts/" + who, R"({"text":"wip"})");
    // Makes a real file where the author "a/b" would lead, so that joining the name unchecked
    // would show up as a deleted file.
    spit(chat(id) + "/drafts/a/b", R"({"text":"wip"})");
    json m = {{"id", "m"}, {"text", "said"}, {"ts", 1}};
    if (c.author != "-") m["author"] = c.author;
    spit(chat(id) + "/0000000000001-m.json", m.dump());
    endSaidDraft(chats, id, "0000000000001-m.json");
    for (std::string left : {"ann", "bob", "a/b"})
      EXPECT_EQ(fs::exists(chat(id) + "/drafts/" + left), left != c.draft) << c.author << " " << left;
    EXPECT_TRUE(fs::exists(chat(id) + "/chat.json")) << c.author;
    EXPECT_TRUE(fs::exists(chat(id) + "/0000000000001-m.json")) << c.author;
  }

  // What stands where a draft would be and is no regular file stays.
  spit(chat("d1") + "/drafts/bob/inside", "x");
  spit(dir.path() + "/target", "x");
  fs::create_symlink(dir.path() + "/target", chat("d1") + "/drafts/cat");
  for (std::string who : {"bob", "cat"}) {
    spit(chat("d1") + "/0000000000001-" + who + ".json", R"({"author":")" + who + R"(","text":"x","ts":1})");
    endSaidDraft(chats, "d1", "0000000000001-" + who + ".json");
  }
  EXPECT_TRUE(fs::exists(chat("d1") + "/drafts/bob/inside"));
  EXPECT_TRUE(fs::is_symlink(chat("d1") + "/drafts/cat"));
  EXPECT_TRUE(fs::exists(dir.path() + "/target"));

  // Only a message file ends a draft.
  spit(chat("d2") + "/drafts/ann", R"({"text":"wip"})");
  spit(chat("d2") + "/notes.json", R"({"author":"ann"})");
  // "notes.json" lacks the thirteen digits and the dash, so its author is not taken as having said
  // anything.
  endSaidDraft(chats, "d2", "notes.json");
  EXPECT_TRUE(fs::exists(chat("d2") + "/drafts/ann"));
}

TEST(Say, WritesTheDescriptionThenTheMessage) {
  std::vector<std::pair<std::string, std::string>> writes;
  StoreWrite write = [&](const std::string& path, std::string_view bytes) -> Err {
    writes.emplace_back(path, std::string(bytes));
    // Returning an error from the first write also shows that the message is still written after
    // it.
    return Error("the store is full");  // errors are not reported back
  };
  ChatMessage m;
  m.id = "m1";
  m.author = "ann";
  m.text = "hello";
  m.ts = 1700000000123;
  m.to = {"bob"};
  say(write, "c1", json{{"name", "plans"}, {"state", "archived"}, {"author", "ann"}}, m);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, ".chats/c1/chat.json");
  // Saying something reopens the archived chat and sets "created" from the message time. "updated"
  // is not written here.
  EXPECT_EQ(writes[0].second, R"({"author":"ann","created":1700000000123,"name":"plans","state":"open"})");
  EXPECT_EQ(writes[1].first, ".chats/c1/1700000000123-m1.json");
  EXPECT_EQ(writes[1].second, R"({"id":"m1","author":"ann","text":"hello","ts":1700000000123,"to":["bob"]})");

  writes.clear();
  // Without a description only the message goes out, and chat.json is not touched.
  say(write, "c1", std::nullopt, m);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, ".chats/c1/1700000000123-m1.json");

  writes.clear();
  // Either bad id, the chat's here or the message's below, stops both writes, so no description is
  // left without its message.
  say(write, "..", json::object(), m);
  m.id = "../../x";
  say(write, "c1", json::object(), m);
  EXPECT_TRUE(writes.empty());
}

TEST(Readers, NamesInAndLastOf) {
  ChatMessage m;
  m.to = {"*", "Bob", "ann@x.io", "claude", "Bob"};
  // "*" and addresses with "@" are no names. The rest is put in lower case, and order and repeats
  // are kept, so "Bob" twice gives "bob" twice.
  EXPECT_EQ(namesIn(m), (std::vector<std::string>{"bob", "claude", "bob"}));

  std::vector<ChatMessage> ms(3);
  ms[0].id = "a", ms[0].text = "words", ms[0].role = "user";
  ms[1].id = "b", ms[1].text = "more", ms[1].agent = "claude";
  ms[2].id = "c", ms[2].text = " \t\n";
  ASSERT_NE(lastOf(ms), nullptr);
  // The third message is only white space, so the last one that says something is "b".
  EXPECT_EQ(lastOf(ms)->id, "b");
  // The filter passes over what an agent said, which leaves "a".
  EXPECT_EQ(lastOf(ms, [](const ChatMessage& x) { return x.agent.empty(); })->id, "a");
  // With nothing to choose from the result is a null pointer, so callers have to check it before
  // use.
  EXPECT_EQ(lastOf({}), nullptr);
}

}  // namespace
}  // namespace torvane
