// Chat digests: the kept marks, who is told what and when, the due pick and its roll-back, the letters' shapes,
// and the resume after a stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "accounts/digests.h"
#include "accounts/kept.h"
#include "accounts/landing.h"
#include "accounts/letters.h"
#include "accounts/smtp.h"
#include "base/log.h"
#include "fakes/scoped_env.h"
#include "live/chat_files.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/mail_catcher.h"
#include "support/process.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::slurp;
using testing::spit;

ChatMessage said(const std::string& author, const std::string& text, int64_t ts, std::string agent = "") {
  ChatMessage m;
  m.id = "m" + std::to_string(ts);
  m.author = author;
  m.role = agent.empty() ? "user" : "assistant";
  m.agent = std::move(agent);
  m.text = text;
  m.ts = ts;
  return m;
}

Point at(std::string path, std::string quote = "") {
  Point p;
  p.at = std::move(path);
  p.quote = std::move(quote);
  return p;
}

std::vector<int64_t> times(const std::vector<ChatMessage>& ms) {
  std::vector<int64_t> out;
  for (const auto& m : ms) out.push_back(m.ts);
  return out;
}

TEST(Untold, WhatComesAfterTheReadersOwnWordsNewerThanTheMark) {
  auto any = [](const ChatMessage&) { return true; };
  auto people = [](const ChatMessage& m) { return byPerson(m); };
  struct Case {
    const char* what;
    std::vector<ChatMessage> heard;
    int64_t told;
    std::function<bool(const ChatMessage&)> counts;
    std::vector<int64_t> want;
  };
  std::vector<ChatMessage> fifteen;
  for (int i = 1; i <= 15; i++) fifteen.push_back(said("ann", "word " + std::to_string(i), i));
  std::vector<Case> cases = {
      {"all new", {said("ann", "a", 1), said("carl", "b", 2)}, 0, any, {1, 2}},
      {"own answer empties", {said("ann", "a", 1), said("bob", "mine", 2), said("ann", "c", 3)}, 0, any, {3}},
      {"own last message", {said("ann", "a", 1), said("bob", "mine", 2)}, 0, any, {}},
      {"told mark", {said("ann", "a", 1), said("ann", "b", 2), said("ann", "c", 3)}, 2, any, {3}},
      {"blank words", {said("ann", " \n\t", 1), said("ann", "b", 2)}, 0, any, {2}},
      {"agents do not count for members", {said("ann", "a", 1), said("ann", "x", 2, "helper")}, 0, people, {1}},
      {"the last ten", fifteen, 0, any, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(times(untold(c.heard, "bob", c.told, c.counts)), c.want) << c.what;
}

TEST(Untold, MembersCountPeopleOutsidersEverything) {
  Reader member{"bob", {}, true};
  Reader outsider{"x@else.example", {}, false};
  ChatMessage agent = said("ann", "done", 1, "helper");
  ChatMessage person = said("ann", "hi", 2);
  EXPECT_FALSE(member.counts(agent));
  EXPECT_TRUE(member.counts(person));
  EXPECT_TRUE(outsider.counts(agent));
}

class Digests : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    place("ann", "notes");
    outsiderLetters().clear();
    setMailSender([this](const std::string& from, const std::string& to, const std::string& message) -> Err {
      std::lock_guard lock(mu);
      tries++;
      if (failing) return Error("the mail host is away");
      sent.push_back({from, to, message});
      return std::nullopt;
    });
    run.pacing = Pacing{[](std::chrono::milliseconds) {}, [] {}};
    run.start = [](std::function<void()> task) { task(); };
  }
  void TearDown() override {
    setMailSender(smtpSend);
    PlaceFixture::TearDown();
  }

  KeptMarks told(const std::string& chat) {
    KeptMarks out;
    editTold("ann", "notes", chat, [&](KeptMarks& m) {
      out = m;
      return false;
    });
    return out;
  }
  KeptPairs sending(const std::string& chat) {
    KeptPairs out;
    editKept(sendingFile("ann", "notes", chat), [&](KeptPairs& m) {
      out = m;
      return false;
    });
    return out;
  }
  void setTold(const std::string& chat, const std::string& who, int64_t when) {
    editTold("ann", "notes", chat, [&](KeptMarks& m) {
      m[who] = when;
      return true;
    });
  }
  // A chat file written as the chat store writes it.
  void write(const std::string& chat, const std::vector<ChatMessage>& ms, int64_t updated) {
    std::string folder = chatsDir("ann", "notes") + "/" + chat;
    std::filesystem::create_directories(folder);
    spit(folder + "/chat.json", nlohmann::json{{"state", "open"}, {"updated", updated}, {"name", "Plans"}}.dump());
    for (const auto& m : ms) {
      nlohmann::json j{{"id", m.id},       {"author", m.author}, {"role", m.role},
                       {"agent", m.agent}, {"text", m.text},     {"ts", m.ts}};
      char name[32];
      std::snprintf(name, sizeof name, "%013lld", static_cast<long long>(m.ts));
      spit(folder + "/" + name + "-" + m.id + ".json", j.dump());
    }
  }

  testing::ScopedEnv env;
  DigestRun run;
  std::mutex mu;
  struct Sent {
    std::string from, to, message;
  };
  std::vector<Sent> sent;
  int tries = 0;
  bool failing = false;
};

TEST_F(Digests, DueOnlyWhenTheLastCountingMessageIsTwentySecondsOld) {
  const int64_t now = 1'000'000;
  std::vector<ChatMessage> ms = {said("ann", "early", now - 60'000), said("ann", "fresh", now - 10'000)};
  Reader bob{"bob", ms, true};
  EXPECT_TRUE(pickDue("ann", "notes", "c1", ms, {bob}, now).empty()) << "10 s old";
  EXPECT_TRUE(told("c1").empty());
  auto due = pickDue("ann", "notes", "c1", ms, {bob}, now + 10'000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(times(due[0].hears), (std::vector<int64_t>{now - 60'000, now - 10'000}));
  EXPECT_EQ(due[0].was, 0);
  EXPECT_EQ(due[0].upTo, now - 10'000);
  EXPECT_EQ(told("c1").at("bob"), now - 10'000);
  EXPECT_EQ(sending("c1").at("bob"), std::make_pair(int64_t{0}, now - 10'000));
  // Told already: the next pass finds nothing.
  EXPECT_TRUE(pickDue("ann", "notes", "c1", ms, {bob}, now + 70'000).empty());
}

TEST_F(Digests, AFailedLetterGivesBackOnlyWhatNobodyMovedSince) {
  std::vector<ChatMessage> ms = {said("ann", "a", 1000)};
  for (bool movedMeanwhile : {false, true}) {
    std::string chat = movedMeanwhile ? "moved" : "still";
    setTold(chat, "bob", 500);
    auto due = pickDue("ann", "notes", chat, ms, {Reader{"bob", ms, true}}, 100'000);
    ASSERT_EQ(due.size(), 1u);
    if (movedMeanwhile) {
      setTold(chat, "bob", 2000);  // bob read the chat in the app
    }
    letterDone("ann", "notes", chat, due[0], false);
    EXPECT_EQ(told(chat).at("bob"), movedMeanwhile ? 2000 : 500) << chat;
    EXPECT_TRUE(sending(chat).empty()) << chat;
  }
  // A letter that went keeps its mark.
  setTold("went", "bob", 0);
  auto due = pickDue("ann", "notes", "went", ms, {Reader{"bob", ms, true}}, 100'000);
  ASSERT_EQ(due.size(), 1u);
  letterDone("ann", "notes", "went", due[0], true);
  EXPECT_EQ(told("went").at("bob"), 1000);
  EXPECT_TRUE(sending("went").empty());
}

TEST_F(Digests, TheFiftyFirstFirstLetterOfADayToNewOutsidersWaits) {
  std::vector<ChatMessage> ms = {said("ann", "hello", 1000)};
  int due = 0;
  for (int i = 0; i < 51; i++) {
    std::string to = "x" + std::to_string(i) + "@else.example";
    due += int(pickDue("ann", "notes", "c" + std::to_string(i), ms, {Reader{to, ms, false}}, 100'000).size());
  }
  EXPECT_EQ(due, 50);
  // One who wrote in by mail is never held back.
  ChatMessage in = said("y@else.example", "a question", 500);
  in.letter = "<q1@else.example>";
  std::vector<ChatMessage> answered = {in, said("ann", "an answer", 1000)};
  EXPECT_EQ(pickDue("ann", "notes", "answered", answered, {Reader{"y@else.example", answered, false}}, 100'000).size(),
            1u);
}

TEST_F(Digests, ResumeGivesBackWhatWasInFlight) {
  setTold("c1", "bob", 900);
  setTold("c1", "x@else.example", 3000);  // moved on since the letter was picked
  editKept(sendingFile("ann", "notes", "c1"), [](KeptPairs& p) {
    p["bob"] = {100, 900};
    p["x@else.example"] = {0, 1500};
    return true;
  });
  std::string logPath = dir.path() + "/log";
  FILE* sink = std::fopen(logPath.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  setLogSink(sink);
  resumeLetters();
  setLogSink(stderr);
  std::fclose(sink);
  std::string log = slurp(logPath);
  EXPECT_NE(log.find("letter to bob in " + locID(PlaceLoc{"ann", "notes"}) + "/c1 left unsent: sending again"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("letter to x@else.example in"), std::string::npos) << log;
  EXPECT_EQ(told("c1").at("bob"), 100);
  EXPECT_EQ(told("c1").at("x@else.example"), 3000);
  EXPECT_FALSE(std::filesystem::exists(sendingFile("ann", "notes", "c1")));
}

TEST_F(Digests, ALetterPerDueReaderAndBackOnFailure) {
  const int64_t now = 1'000'000;
  std::vector<ChatMessage> ms = {said("ann", "first", now - 50'000), said("carl", "second", now - 40'000)};
  ChatMeta chat;
  chat.id = "c1";
  chat.name = "Plans";
  std::vector<Reader> readers = {Reader{"x@else.example", ms, false}};
  sendChatLetters("ann", "notes", ms, chat, now, readers, run);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "x@else.example");
  EXPECT_NE(sent[0].message.find("Subject: Plans\r\n"), std::string::npos);
  EXPECT_NE(sent[0].message.find("first"), std::string::npos);
  EXPECT_NE(sent[0].message.find("second"), std::string::npos);
  EXPECT_TRUE(sending("c1").empty());
  EXPECT_EQ(told("c1").at("x@else.example"), now - 40'000);

  // Four tries, then the messages are untold again and the next pass sends them.
  ms.push_back(said("ann", "third", now - 30'000));
  readers = {Reader{"x@else.example", ms, false}};
  failing = true;
  tries = 0;
  sendChatLetters("ann", "notes", ms, chat, now, readers, run);
  EXPECT_EQ(tries, 4);
  EXPECT_EQ(told("c1").at("x@else.example"), now - 40'000);
  EXPECT_TRUE(sending("c1").empty());
  failing = false;
  sendChatLetters("ann", "notes", ms, chat, now + 60'000, readers, run);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].message.find("third"), std::string::npos);
  EXPECT_EQ(sent[1].message.find("second"), std::string::npos);
}

TEST_F(Digests, LetterShapes) {
  auto text = [&](const std::vector<ChatMessage>& ms, bool member) {
    return letterOfChat("ann", "notes", "c1", ms, member, false).text;
  };
  // One author: no name lines; outsiders get no link into the place.
  EXPECT_EQ(text({said("ann", " hello ", 1), said("ann", "more", 2)}, false), "hello\r\n\r\nmore\r\n");
  // A change of author brings a name line; members get the chat's address last.
  EXPECT_EQ(text({said("ann", "a", 1), said("ann", "b", 2), said("bob", "c", 3)}, true),
            "ann\r\n\r\na\r\n\r\nb\r\n\r\nbob\r\n\r\nc\r\n\r\nhttps://torvane.test/ann/notes?chat=c1\r\n");
  // A quote goes before the words with its link, a plain point after them.
  ChatMessage pointed = said("ann", "look", 1);
  pointed.point = at("docs/a b.md", "two\nlines");
  pointed.more = {at("plan.md")};
  EXPECT_EQ(text({pointed}, true),
            "https://torvane.test/ann/notes/docs/a%20b.md\r\n\r\n> two\r\n> lines\r\n\r\nlook\r\n\r\n"
            "https://torvane.test/ann/notes/plan.md\r\n\r\nhttps://torvane.test/ann/notes?chat=c1\r\n");
}

TEST_F(Digests, APageIsInlinedAndAttachmentsStopAtTwentyMiB) {
  auto read = [](const std::string&, const std::string&, const std::string& at,
                 const std::string&) -> std::optional<std::string> {
    if (at == "site/index.html") return std::string("<html><body><img src=\"p.png\"></body></html>");
    if (at == "big.pdf") return std::string(12u << 20, 'p');
    if (at == "gone.pdf") return std::nullopt;
    return std::string(5u << 20, 'q');
  };
  ChatMessage page = said("ann", "the page", 1);
  page.point = at("site/index.html");
  auto member = letterOfChat("ann", "notes", "c1", {page}, true, false, read);
  EXPECT_NE(member.html.find("src=\"https://torvane.test/ann/notes/site/p.png\""), std::string::npos) << member.html;
  EXPECT_TRUE(member.files.empty());
  auto editor = letterOfChat("ann", "notes", "c1", {page}, true, true, read);
  EXPECT_TRUE(editor.html.empty());

  ChatMessage files = said("ann", "files", 1);
  files.point = at("big.pdf");
  files.more = {at("small.pdf"), at("again.pdf"), at("gone.pdf")};
  auto outsider = letterOfChat("ann", "notes", "c1", {files}, false, false, read);
  // 12 + 5 fit; a further 5 would pass 20 MiB, and the missing file is no attachment.
  ASSERT_EQ(outsider.files.size(), 2u);
  EXPECT_EQ(outsider.files[0].name, "big.pdf");
  EXPECT_EQ(outsider.files[1].name, "small.pdf");
  auto memberFiles = letterOfChat("ann", "notes", "c1", {files}, true, false, read);
  EXPECT_TRUE(memberFiles.files.empty());
  EXPECT_NE(memberFiles.text.find("https://torvane.test/ann/notes/big.pdf"), std::string::npos);
}

// A pointed file goes into a letter only when the message's writer may read it there: by their role at the place
// and the read level of a dot path, an agent's message judged as the account it was said under.
TEST_F(Digests, PointedFilesAreTheirWritersToShare) {
  place("ann", "shop");
  share("ann", "notes", "bob view");
  share("ann", "notes", "carl edit");
  share("ann", "notes", "zed@example.com view");
  share("ann", "shop", "* view");
  spit(placeDir("ann", "notes") + "/plan.md", "the plan\n");
  spit(placeDir("ann", "shop") + "/price.md", "the price\n");
  // A dot path of no rule of its own: editors read it.
  ChatStore notes = placeDisk("ann", "notes");
  StringBody secret{"the secret\n"}, photo{"the photo\n"};
  ASSERT_FALSE(notes.DiskStore::put(".plans/secret.md", secret));
  ASSERT_FALSE(notes.DiskStore::put(".chats/c1/l1/photo.jpg", photo));
  const std::string plan = "the plan\n", dot = "the secret\n", price = "the price\n";
  struct Case {
    const char* what;
    std::string name, author, agent, at;
    std::string attached;     // "" for none
    std::string letter = "";  // the message came by mail, as the letter l1
  };
  std::vector<Case> cases = {
      {"the owner's plain file", "notes", "ann", "", "plan.md", plan},
      {"the owner's dot file", "notes", "ann", "", ".plans/secret.md", dot},
      {"an editor's dot file", "notes", "carl", "", ".plans/secret.md", dot},
      {"a viewer's plain file", "notes", "bob", "", "plan.md", plan},
      {"a viewer's dot file", "notes", "bob", "", ".plans/secret.md", ""},
      // An address listed with view is no role at the place.
      {"an e-mail viewer's plain file", "notes", "zed@example.com", "", "plan.md", ""},
      {"a viewer's chat file", "notes", "bob", "", ".chats/c1/l1/photo.jpg", "the photo\n"},
      {"an outside address's own attachment", "notes", "x@else.example", "", ".chats/c1/l1/photo.jpg", "the photo\n",
       "<l1@else.example>"},
      {"an outside address's point at another letter's file", "notes", "x@else.example", "", ".chats/c1/l1/photo.jpg",
       "", "<l2@else.example>"},
      {"an outside address's point without a letter", "notes", "x@else.example", "", ".chats/c1/l1/photo.jpg", ""},
      {"a stranger at a closed place", "notes", "dora", "", "plan.md", ""},
      {"an outside address at a closed place", "notes", "x@else.example", "", "plan.md", ""},
      {"a stranger at an open place", "shop", "dora", "", "price.md", price},
      {"a viewer's agent, a dot file", "notes", "bob", "claude", ".plans/secret.md", ""},
      {"a viewer's agent, a plain file", "notes", "bob", "claude", "plan.md", plan},
      {"the owner's agent, a dot file", "notes", "ann", "claude", ".plans/secret.md", dot},
      {"in the account space, a viewer's dot file", "", "bob", "", "notes/.plans/secret.md", ""},
      {"in the account space, an editor's dot file", "", "carl", "", "notes/.plans/secret.md", dot},
      {"in the account space, a viewer's plain file", "", "bob", "", "notes/plan.md", plan},
  };
  for (const auto& c : cases) {
    ChatMessage m = said(c.author, "see this", 1, c.agent);
    m.point = at(c.at);
    if (!c.letter.empty()) {
      m.letter = c.letter;
      m.id = c.letter == "<l1@else.example>" ? "l1" : "l2";
    }
    // An outsider's letter carries every pointed file that reads.
    auto letter = letterOfChat("ann", c.name, "c1", {m}, false, false);
    std::vector<std::string> bodies;
    for (const auto& f : letter.files) bodies.push_back(f.body);
    EXPECT_EQ(bodies, c.attached.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.attached}) << c.what;
    if (c.letter.empty()) {
      EXPECT_EQ(placeFile("ann", c.name, c.at, c.author).value_or(""), c.attached) << c.what;
    }
  }
}

TEST_F(Digests, WatchingAndBeingListedMoveTheMarks) {
  write("c1", {said("bob", "question", 1000), said("ann", "auto", 2000, "helper")}, 2000);
  toldAll("ann", "notes", "Carl");
  EXPECT_EQ(told("c1").at("Carl"), 1000);  // a person's words only, the name as given
  sawAll(PlaceLoc{"ann", "notes"}, {"Dora"});
  EXPECT_EQ(sawUpTo("ann", "notes", "c1", "dora"), 2000);
  EXPECT_EQ(sawUpTo("ann", "notes", "c1", "DORA"), 2000);
  EXPECT_EQ(sawUpTo("ann", "notes", "c1", "eve"), 0);
  // Marks only move up.
  setTold("c1", "Carl", 5000);
  toldAll("ann", "notes", "Carl");
  EXPECT_EQ(told("c1").at("Carl"), 5000);
}

TEST_F(Digests, ReadingAChatInTheAppTellsItAndOnlyOnce) {
  const int64_t now = 1'000'000;
  std::vector<ChatMessage> ms = {said("ann", "read me", now - 60'000)};
  write("c1", ms, now - 60'000);
  toldChat(PlaceLoc{"ann", "notes"}, "Bob", "c1");
  EXPECT_EQ(told("c1").at("Bob"), now - 60'000);
  EXPECT_EQ(sawUpTo("ann", "notes", "c1", "bob"), now - 60'000);
  // A second read with nothing new writes nothing.
  auto written = std::filesystem::last_write_time(toldFile("ann", "notes", "c1"));
  std::filesystem::last_write_time(toldFile("ann", "notes", "c1"), written - std::chrono::hours(1));
  toldChat(PlaceLoc{"ann", "notes"}, "Bob", "c1");
  EXPECT_EQ(std::filesystem::last_write_time(toldFile("ann", "notes", "c1")), written - std::chrono::hours(1));
  // Who read it is not mailed it.
  EXPECT_TRUE(pickDue("ann", "notes", "c1", ms, {Reader{"Bob", ms, true}}, now).empty());
  // Anonymous callers and chats without a description leave no mark.
  toldChat(PlaceLoc{"ann", "notes"}, "", "c1");
  toldChat(PlaceLoc{"ann", "notes"}, "carl", "nochat");
  EXPECT_EQ(told("c1").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(toldFile("ann", "notes", "nochat")));
}

TEST_F(Digests, APassLooksOnlyAtChatsChangedInTheLastDay) {
  const int64_t now = 100'000'000;
  write("fresh", {said("ann", "fresh words", now - 30'000)}, now - 30'000);
  write("young", {said("ann", "young words", now - 10'000)}, now - 10'000);
  write("old", {said("ann", "old words", now - 25 * 3600'000LL)}, now - 25 * 3600'000LL);
  std::vector<std::string> asked;
  digestPass(
      now,
      [&](const std::string& owner, const std::string& name, const std::vector<ChatMessage>& ms) {
        asked.push_back(owner + "/" + name + ":" + ms.at(0).text);
        return std::vector<Reader>{Reader{"x@else.example", ms, false}};
      },
      run);
  EXPECT_EQ(asked, std::vector<std::string>{"ann/notes:fresh words"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].message.find("fresh words"), std::string::npos);
}

// The digests as they leave, byte for byte with a fixed date and fixed boundaries, and as the real mail catcher
// keeps them.
TEST_F(Digests, GoldenLettersReachTheMailCatcher) {
  share("ann", "notes", "bob view");
  spit(placeDir("ann", "notes") + "/report.pdf", "%PDF-1.4 a small report\n");
  ChatMeta chat;
  chat.id = "c1";
  ChatMessage asked = said("out@else.example", "Is the report done?", 1000);
  asked.letter = "<q1@else.example>";
  ChatMessage answer = said("ann", "Here it is.", 2000);
  answer.point = at("report.pdf");
  ChatMessage more = said("carl", "And a note\non two lines.", 3000);
  std::vector<ChatMessage> ms = {asked, answer, more};
  struct Case {
    std::string file;
    Reader reader;
  } cases[] = {
      {"member.eml", Reader{"bob", {answer, more}, true, true}},
      {"outsider.eml", Reader{"out@else.example", {answer, more}, false, false}},
  };
  testing::MailCatcher catcher(dir.path() + "/mail", dir.path());
  ASSERT_TRUE(catcher.ok()) << catcher.stderrText();
  for (const auto& [name, value] : catcher.smtpEnv()) env.set(name, value);
  size_t got = 0;
  for (const auto& c : cases) {
    DigestMail mail = digestMail("ann", "notes", ms, chat, "Plans", "notes.ann@torvane.test", c.reader);
    auto n = std::make_shared<int>(0);
    LetterStamp stamp{"Thu, 01 Jan 1970 01:00:00 +0100",
                      [n] { return "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(++*n); }, ""};
    auto message = composeLetter(mail.fromName, mail.from, mail.to, mail.subject, mail.letter, stamp);
    ASSERT_TRUE(message.ok()) << c.file;
    std::string golden = std::string(TORVANE_SOURCE_DIR) + "/tests/fixtures/digests/" + c.file;
    EXPECT_EQ(*message, slurp(golden)) << c.file;
    ASSERT_FALSE(smtpDeliver("127.0.0.1", mail.from, mail.to, *message)) << c.file;
    got++;
    std::vector<std::string> kept;
    ASSERT_TRUE(testing::eventually([&] {
      kept.clear();
      for (const auto& f : std::filesystem::directory_iterator(catcher.maildir() + "/new")) kept.push_back(f.path());
      return kept.size() == got;
    }));
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
      return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    // The catcher keeps lines ended by LF and adds its own three headers of the envelope; the rest of what it took
    // is the golden letter, every header and part.
    std::string want = slurp(golden), received;
    for (size_t i; (i = want.find("\r\n")) != std::string::npos;) want.replace(i, 2, "\n");
    std::istringstream lines(slurp(kept.back()));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("X-Peer: ", 0) != 0 && line.rfind("X-MailFrom: ", 0) != 0 && line.rfind("X-RcptTo: ", 0) != 0)
        received += line + "\n";
    EXPECT_EQ(received, want) << c.file;
  }
  catcher.kill();
}

}  // namespace
}  // namespace torvane
