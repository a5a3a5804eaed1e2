/*
 * Checks when a chat message starts a run of the agent or feeds one already going. The first two
 * tests call whoIsWoken and saidWith directly. The fixture's tests send messages through wakeBy
 * or, in the last one, as a PUT handed to wakes; add puts a message in the list that the said
 * callback returns. The outcome is read from the scripted agent's runs and stdin, or from prompts
 * caught by a run callback of the test's own, and the tests wait with eventually because it comes
 * later than the call.
 */
#include "machine/agent_wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "machine/agent_fixture.h"
#include "places/repos.h"
#include "protocol/chats.h"

namespace torvane {
namespace {

using json = nlohmann::json;
using testing::eventually;

// An empty agent means a person wrote the message, and that alone gives it the role "user". Points
// and the time are left at their defaults for the caller or add to fill in.
ChatMessage message(const std::string& id, const std::string& author, const std::string& agent, const std::string& text,
                    std::vector<std::string> to = {}) {
  ChatMessage m;
  m.id = id;
  m.author = author;
  m.agent = agent;
  m.role = agent.empty() ? "user" : "";
  m.text = text;
  m.to = std::move(to);
  return m;
}

TEST(AgentWake, WhoIsWoken) {
  ChatMessage fromAnn = message("1", "ann", "", "hello");
  ChatMessage fromClaude = message("2", "claude", "claude", "hi, ann");
  ChatMessage fromBob = message("3", "bob", "", "me too");
  struct Case {
    std::string name;
    std::vector<ChatMessage> chat;
    ChatMessage m;
    std::vector<std::string> want;
  };
  // Two roads lead to a wake-up here: being named in `to`, where "Claude" and "claude" count once,
  // or a person's message when the agent spoke last. "*" wakes the agent after it spoke, while
  // naming bob instead keeps it asleep, and an agent's own message wakes nobody.
  const std::vector<Case> cases = {
      {"named", {fromAnn}, message("9", "ann", "", "x", {"claude"}), {"claude"}},
      {"named twice, any case", {}, message("9", "ann", "", "x", {"Claude", "claude"}), {"claude"}},
      {"named among others", {}, message("9", "ann", "", "x", {"bob", "claude", "*"}), {"claude"}},
      {"named someone else after the agent spoke", {fromClaude}, message("9", "ann", "", "x", {"bob"}), {}},
      {"said to everyone after the agent spoke", {fromClaude}, message("9", "ann", "", "x", {"*"}), {"claude"}},
      {"a reply right after the agent", {fromAnn, fromClaude}, message("9", "ann", "", "thanks"), {"claude"}},
      {"a reply after someone else", {fromClaude, fromBob}, message("9", "ann", "", "thanks"), {}},
      {"its own message naming itself", {}, message("9", "claude", "claude", "x", {"claude"}), {}},
      {"another agent's message after claude", {fromClaude}, message("9", "x", "other", "x"), {}},
      {"the only message", {}, message("9", "ann", "", "hello"), {}},
  };
  for (const auto& c : cases) {
    std::vector<ChatMessage> chat = c.chat;
    chat.push_back(c.m);  // the chat as listed holds the new message too
    EXPECT_EQ(whoIsWoken(chat, c.m), c.want) << c.name;
  }
}

TEST(AgentWake, SaidWithTwoOrMorePoints) {
  ChatMessage m = message("1", "ann", "", "look");
  EXPECT_EQ(saidWith(m), "");
  m.point.at = "a.md";
  EXPECT_EQ(saidWith(m), "");  // one point is where the person is
  // A point without an address is skipped. With a.md in `point` and {none, b} in `more`, two
  // addresses remain, which is enough for the line to appear, in that order.
  Point none;
  none.quote = "no address";
  Point b;
  b.at = "b.md#p[2]";
  m.more = {none, b};
  EXPECT_EQ(saidWith(m), "\n\nsaid with a.md, b.md#p[2]");
}

// The tests' chat is shared between the test body, which appends through add, and the said
// callback, which may run on another thread; mu guards both sides.
class AgentWaking : public testing::AgentWorld {
 protected:
  void SetUp() override {
    AgentWorld::SetUp();
    WakeWays ways;
    ways.person = [] { return std::string("ann"); };
    ways.said = [this](const std::string&, const std::string&) {
      std::lock_guard lock(mu);
      return chat;
    };
    setWakeWays(ways);
  }
  void TearDown() override {
    // The callbacks capture this fixture, so they are taken out before the base class is torn down
    // and the object goes away.
    setWakeWays({});
    AgentWorld::TearDown();
  }
  static int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  // A new message of the chat: added to what the service lists, and its file name.
  std::string add(const ChatMessage& m, int64_t ts = 0) {
    // The time is set on a copy, so the caller's message, and the bytes made from it, keep their
    // own ts. A ts of 0 stands for now.
    ChatMessage copy = m;
    copy.ts = ts ? ts : nowMs();
    std::lock_guard lock(mu);
    chat.push_back(copy);
    char name[64];
    // The time is padded to 13 digits, so names sort by time as plain text: ts 5 and id x give
    // 0000000000005-x.json.
    snprintf(name, sizeof name, "%013lld-", (long long)copy.ts);
    return name + copy.id + ".json";
  }
  static std::string bytes(const ChatMessage& m) { return toWire(chatMessageJSON(m)); }

  std::mutex mu;
  std::vector<ChatMessage> chat;
};

TEST_F(AgentWaking, WakeUpsDuringARunGiveOneLaterRun) {
  putAgent();
  // The turn ends before its words are said, so the messages sent once they are seen come after its end.
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"result": "first"}, {"text": "first"}, {"sleep": 2}],
                        [{"read": 1}, {"init": "s"}, {"text": "the rest"}, {"result": "the rest"}]]})");
  const std::string c = newID();
  ChatMessage one = message(newID(), "ann", "", "make a page", {"claude"});
  wakeBy(folder, c, add(one), bytes(one), true);
  // Once its turn is over the run takes no more messages in, yet still runs: these wait for the next run.
  ASSERT_TRUE(eventually([&] { return saidTexts().size() == 1; }));
  // These three arrive during the first run's two-second sleep, after its result, so they must be
  // kept for a run that has not started yet.
  std::vector<std::string> texts = {"and a title", "and a footer", "and a picture"};
  for (const auto& t : texts) {
    ChatMessage m = message(newID(), "ann", "", t, {"claude"});
    wakeBy(folder, c, add(m), bytes(m), true);
  }
  ASSERT_TRUE(eventually([&] { return saidTexts().size() == 2; }));
  EXPECT_EQ(saidTexts()[1], "the rest");
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  // The late messages must not show up on the first run's stdin: it holds one line, the prompt
  // that started it.
  ASSERT_EQ(stdinOf(0).size(), 1u);
  EXPECT_EQ(json::parse(stdinOf(0)[0])["message"]["content"], c + " make a page\n\n`zull` says where you are.");
  ASSERT_EQ(stdinOf(1).size(), 1u);
  // The second run gets a single stdin message, not three: the prompts in order of arrival, parted
  // by blank lines, each still carrying its own chat id and closing sentence.
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "\n\n") + c + " " + t + "\n\n`zull` says where you are.";
  EXPECT_EQ(json::parse(stdinOf(1)[0])["message"]["content"], joined);
  // The queue is gone with the last run: the next wake-up starts a run of its own.
  ChatMessage later = message(newID(), "ann", "", "one more", {"claude"});
  wakeBy(folder, c, add(later), bytes(later), true);
  EXPECT_TRUE(eventually([&] { return runs().size() == 3; }));
}

TEST_F(AgentWaking, APersonsMessageDuringATurnGoesIntoTheRunningSession) {
  putAgent();
  // One run with two reads: the second blocks until the next message comes in, which keeps the
  // turn open while the test sends it.
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"text": "on it"}, {"read": 1}, {"text": "footer too"},
                          {"result": "footer too"}, {"drain": 1}]]})");
  const std::string c = newID();
  ChatMessage first = message(newID(), "ann", "", "make a page", {"claude"});
  wakeBy(folder, c, add(first), bytes(first), true);
  ASSERT_TRUE(eventually([&] { return saidTexts().size() == 1; }));
  ChatMessage second = message(newID(), "ann", "", "the footer too", {"claude"});
  // One point in `point` and one in `more` make two, so the text gains the "said with" line.
  second.point.at = "index.html";
  Point p;
  p.at = "style.css";
  second.more = {p};
  wakeBy(folder, c, add(second), bytes(second), true);
  ASSERT_TRUE(eventually([&] { return saidTexts().size() == 2; }));
  EXPECT_EQ(runs().size(), 1u);
  // The second line on the same stdin is the bare text with its points. The chat id and the
  // sentence about `zull`, which open a run, are not repeated inside it.
  ASSERT_EQ(stdinOf(0).size(), 2u);
  EXPECT_EQ(json::parse(stdinOf(0)[1])["message"]["content"], "the footer too\n\nsaid with index.html, style.css");
}

TEST_F(AgentWaking, OnlyNewMessagesOfThisMachinesPersonWakeAndEachOnce) {
  std::mutex runsMu;
  std::vector<std::string> prompts;
  WakeWays ways;
  // The person is "Ann" while the messages are by "ann", so the run at the end also shows that the
  // two are matched without regard to case.
  ways.person = [] { return std::string("Ann"); };
  ways.said = [this](const std::string&, const std::string&) {
    std::lock_guard lock(mu);
    return chat;
  };
  // Replaces the starting of an agent with a recorder, so this test counts prompts and needs no
  // scripted agent.
  ways.run = [&](const std::string& f, const std::string&, const std::string& prompt) {
    EXPECT_EQ(f, folder);
    std::lock_guard lock(runsMu);
    prompts.push_back(prompt);
  };
  setWakeWays(ways);
  auto count = [&] {
    std::lock_guard lock(runsMu);
    return prompts.size();
  };
  const std::string c = newID();
  ChatMessage bobs = message(newID(), "bob", "", "@claude hi", {"claude"});
  wakeBy(folder, c, add(bobs), bytes(bobs), false);  // from the service, by someone else
  ChatMessage old = message(newID(), "ann", "", "old", {"claude"});
  // Goes back 61 minutes, which must be too old to wake, although the message names the agent and
  // comes from the right person.
  wakeBy(folder, c, add(old, nowMs() - 61 * 60 * 1000), bytes(old), true);
  ChatMessage blank = message(newID(), "ann", "", "  ", {"claude"});
  wakeBy(folder, c, add(blank), bytes(blank), true);
  wakeBy(folder, c, "1-x.json", "not json", true);
  ChatMessage nobody = message(newID(), "ann", "", "just a note");
  wakeBy(folder, c, add(nobody), bytes(nobody), true);
  // The same message by both roads starts one run.
  ChatMessage anns = message(newID(), "ann", "", "@claude hello", {"claude"});
  // add is called once and its name is used for both calls, so the chat lists the message once and
  // the two deliveries differ just in the last argument.
  std::string file = add(anns);
  wakeBy(folder, c, file, bytes(anns), false);
  wakeBy(folder, c, file, bytes(anns), true);
  ASSERT_TRUE(eventually([&] { return count() >= 1; }));
  // The wait above is over at the first run. This pause gives an unwanted second one time to show
  // before the exact comparison, and the lock is taken after it so that the recorder is not held
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(runsMu);
  EXPECT_EQ(prompts, std::vector<std::string>{c + " @claude hello\n\n`zull` says where you are."});
}

TEST_F(AgentWaking, AMessageWrittenThroughThisMachineWakesOnceStarted) {
  std::mutex runsMu;
  std::vector<std::string> prompts;
  WakeWays ways;
  ways.said = [this](const std::string&, const std::string&) {
    std::lock_guard lock(mu);
    return chat;
  };
  ways.run = [&](const std::string&, const std::string&, const std::string& prompt) {
    std::lock_guard lock(runsMu);
    prompts.push_back(prompt);
  };
  setWakeWays(ways);
  startAgents();
  const std::string c = newID();
  // `to` is left empty and the agent is named in the text alone, so the wake-up depends on the
  // addressee being read from there.
  ChatMessage m = message(newID(), "ann", "", "@claude make a page");
  std::string file = add(m);
  Request r;
  r.method = "PUT";
  std::string body = bytes(m);
  // The request is built by hand, so its declared length has to be taken from the very bytes the
  // body will give.
  r.contentLength = int64_t(body.size());
  r.body = std::make_shared<StringBody>(body);
  wakes(folder, r, c + "/" + file);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(runsMu);
    return !prompts.empty();
  }));
  std::lock_guard lock(runsMu);
  // The write is rewritten first: the leading addressee goes to `to` and leaves the text.
  EXPECT_EQ(prompts, std::vector<std::string>{c + " make a page\n\n`zull` says where you are."});
  // The fixture's own TearDown resets the wake ways but not this hook, so the test clears it
  // itself.
  setWakeBy(nullptr);
}

}  // namespace
}  // namespace torvane
