// The agent answering in a chat, the whole road: a cloud `torvane` keeps ann's place "site", `torvane window` keeps
// its checkout in her account folder, and the agent command line found on the window's PATH is the fake one. A
// message naming the agent, written as the app writes it or on the cloud, wakes it in the checkout; its words come
// back into the chat through `zull say`, and its seat shows while it works.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/window_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/sse_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::slurp;
using testing::spit;

// The same id serves as the folder below .chats that the messages go to, as the "chat" a seat must
// carry in seatedDoing(), and as the first word of the prompt the agent is handed.
const std::string kChat = "4e1f6a2b-8c3d-4e5f-9a0b-1c2d3e4f5a6b";

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A message file's name as the app makes it: its time in 13 digits, "-", its id.
std::string fileOf(int64_t ts, const std::string& id) {
  // Padding to 13 digits makes the names sort by time even as plain text: ts 5 gives
  // "0000000000005-<id>.json". The buffer holds the longest int64_t, 20 characters with its sign.
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(ts));
  return std::string(stamp) + "-" + id + ".json";
}

// Reads the logs kept beside the fake agent, one JSON value a line. Blank lines are skipped; a
// line that does not parse throws and so fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// A process that has ended, reaped or not.
bool ended(int pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A process that has exited but
  // was not reaped still answers, so its state has to be read below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so the search runs
  // from the end. In "4242 (sh) Z 1" the state letter is two characters past the last ")". With no
  // ")" at all, the process went away before its stat could be read, which counts as ended.
  size_t paren = all.rfind(')');
  return paren == std::string::npos || all.substr(paren + 2, 1) == "Z";
}

// Each test gets its own copy of the fake agent: the script it follows and the logs it leaves lie
// in the same folder, so nothing carries over between tests. The order in SetUp matters: the PATH
// is set before the window starts, and the place is opened only once both sides run.
class AgentChat : public testing::WindowServed {
 protected:
  void SetUp() override {
    WindowServed::SetUp();
    bin = dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/claude", bin + "/claude");
    // The fake's folder comes first, so a `claude` installed in the system folders is not the one
    // found.
    extraWindowEnv["PATH"] = bin + ":/usr/bin:/bin";
    // A fatal assertion inside a helper leaves only that helper. The wrapper makes SetUp stop too,
    // instead of going on without a server.
    ASSERT_NO_FATAL_FAILURE(serveSiteAndMachine("3c8e1a5f-7b2d-4c6e-8f0a-9b1c2d3e4f5a"));
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_EQ(asThePage("GET", "/.me").status, 200) << "the page's sign-in";
    here = home + "/Torvane/ann/site";
    // Asking for the place brings it to the account folder.
    ASSERT_TRUE(testing::eventually(
        [&] {
          // A 200 alone is not enough: the tests need the files, so the request is repeated until
          // a.md is on disk.
          return asThePage("POST", "/open", "", "ann/site").status == 200 && std::filesystem::exists(here + "/a.md");
        },
        20s));
    Answer opened = asThePage("POST", "/open", "", here);
    ASSERT_EQ(opened.status, 200) << opened.body;
    // The answer's last path segment names the opened place on the window: a body ending in "/abc"
    // gives the base "/~/abc".
    base = "/~/" + opened.body.substr(opened.body.rfind('/') + 1);
  }

  // Call this before a message is written, since the message is what starts the fake.
  void scenario(const nlohmann::json& s) { spit(bin + "/scenario.json", s.dump()); }

  // The app's two writes of a person's words: the chat opened, then the message file.
  void sayAsThePage(const std::string& text) {
    Answer meta = asThePage("PUT", base + "/.chats/" + kChat + "/chat.json", "", R"({"state":"open"})");
    ASSERT_LT(meta.status, 300) << meta.body;
    // One time goes into both the file's name and its "ts", so the two agree. The id is fixed, so
    // this is meant for one message a test.
    int64_t ts = nowMs();
    std::string id = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";
    nlohmann::json m = {{"author", "ann"}, {"id", id}, {"role", "user"}, {"text", text}, {"ts", ts}};
    Answer put = asThePage("PUT", base + "/.chats/" + kChat + "/" + fileOf(ts, id), "", m.dump());
    ASSERT_LT(put.status, 300) << put.body;
  }

  // The chat's messages as the app lists them, oldest first.
  std::vector<nlohmann::json> messages() {
    // A listing that fails or has another shape gives an empty list instead of an error, which
    // lets callers poll this until the messages are there.
    std::vector<nlohmann::json> out;
    Answer listing = asThePage("GET", base + "/.chats/" + kChat + "/", "Accept: application/json\r\n");
    auto j = nlohmann::json::parse(listing.body, nullptr, false);
    if (listing.status != 200 || !j.is_object() || !j["rows"].is_array()) return out;
    for (const auto& row : j["rows"]) {
      std::string name = row.value("name", "");
      if (name == "chat.json" || row.value("dir", false) || !row.contains("text")) continue;
      // A row's "text" is the message file's whole content as a string, so it is parsed a second
      // time to reach the message's own "text".
      auto m = nlohmann::json::parse(row.value("text", ""), nullptr, false);
      if (m.is_object()) out.push_back(m);
    }
    // Tests rely on this order: got[0] is the person's message and the agent's follow. Messages of
    // the same millisecond keep the listing's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.value("ts", 0LL) < b.value("ts", 0LL); });
    return out;
  }

  // The agent's rows in the place's presence, as the app reads them.
  std::vector<nlohmann::json> seats() {
    std::vector<nlohmann::json> out;
    auto rows = nlohmann::json::parse(asThePage("GET", base + "/.zull/here").body, nullptr, false);
    if (rows.is_array())
      for (const auto& r : rows)
        if (r.value("agent", "") == "claude") out.push_back(r);
    return out;
  }

  // A viewer of the place, as the app's tab opens its stream.
  std::unique_ptr<testing::SseClient> viewer(const std::string& session) {
    // Open this before the message is written, so that the seat's records are met as they come and
    // a short-lived one is not missed.
    return std::make_unique<testing::SseClient>(windowPort, base + "/.zull/here/" + session,
                                                "Cookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n");
  }
  // In order: the folder of the fake agent, the checkout on disk, and the URL prefix of the same
  // place on the window.
  std::string bin, here, base;
};

// A presence record that shows the agent seated in the chat doing what is given.
auto seatedDoing(const std::string& doing) {
  // The text is captured by value because the predicate outlives this call.
  return [doing](const nlohmann::json& j) {
    if (j.value("type", "") != "presence" || !j["users"].is_array()) return false;
    for (const auto& u : j["users"])
      if (u.value("agent", "") == "claude" && u.value("chat", "") == kChat && u.value("doing", "") == doing)
        return true;
    return false;
  };
}

TEST_F(AgentChat, AMessageWrittenThroughTheAppWakesTheAgentWhichEditsAndSaysTwoBlocks) {
  // Symbolic links are resolved so that the path lies below the working directory the agent
  // reports, which is compared in the same form further down.
  std::string page = std::filesystem::canonical(here).string() + "/page.md";
  // "runs" holds a list of steps for each run; a pair such as {{"read", 1}} becomes the object
  // {"read": 1}. The "until" step holds the agent after its edit until the file "seen" exists, so
  // the seat cannot change before the test has looked at it.
  scenario({{"runs",
             {{{{"read", 1}},
               {{"init", "s-page"}},
               {{"tool", "Edit"}, {"input", {{"file_path", page}}}},
               {{"write", "page.md"}, {"body", "# a page\n"}},
               {{"until", "seen"}},
               {{"text", "made page.md"}},
               {{"text", "it has one heading"}},
               {{"result", "made page.md"}}}}}});
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  ASSERT_NO_FATAL_FAILURE(sayAsThePage("@claude make a page"));

  EXPECT_TRUE(awaitRecord(*tab, seatedDoing("editing page.md"), 30s)) << "the seat shows the edit; " << windowLog();
  // Lets the fake go on to its two texts; written earlier, it could let the edit pass unseen.
  spit(bin + "/seen", "");
  // Three are the person's message and two texts. Waiting for at least three leaves a surplus one
  // to the exact count below, which prints them all.
  ASSERT_TRUE(testing::eventually([&] { return messages().size() >= 3; }, 30s)) << windowLog();
  ASSERT_TRUE(testing::eventually([&] { return seats().empty(); }, 20s)) << "the seat is gone after the run";
  int agent = jsonLines(bin + "/runs.jsonl").at(0).value("pid", 0);
  ASSERT_TRUE(testing::eventually([&] { return ended(agent); }, 20s));
  usleep(1500000);  // a "said nothing" after the run would land by now
  auto got = messages();
  ASSERT_EQ(got.size(), 3u) << nlohmann::json(got).dump() << " (no \"said nothing\" after words)";
  EXPECT_EQ(got[0].value("text", ""), "make a page") << "the leading address went into \"to\"";
  EXPECT_EQ(got[0].value("to", nlohmann::json()), nlohmann::json({"claude"}));
  std::vector<std::string> said;
  for (size_t i = 1; i < got.size(); ++i) {
    said.push_back(got[i].value("text", ""));
    EXPECT_EQ(got[i].value("role", ""), "assistant") << got[i].dump();
    EXPECT_EQ(got[i].value("agent", ""), "claude") << got[i].dump();
  }
  // Each text block is a message of its own, in the order spoken. The closing "result" repeats the
  // first block and must not be said again.
  EXPECT_EQ(said, (std::vector<std::string>{"made page.md", "it has one heading"}));
  EXPECT_EQ(slurp(here + "/page.md"), "# a page\n");

  auto runs = jsonLines(bin + "/runs.jsonl");
  ASSERT_EQ(runs.size(), 1u) << "one message, one run";
  EXPECT_EQ(runs[0].value("cwd", ""), std::filesystem::canonical(here).string()) << "it works in the checkout";
  // Compared whole and in order, so a flag added, dropped or moved in the agent's command line has
  // to be changed here too.
  EXPECT_EQ(runs[0]["argv"], nlohmann::json({"-p", "--input-format", "stream-json", "--output-format",
                                              "stream-json", "--verbose", "--replay-user-messages",
                                              "--permission-mode", "bypassPermissions"}));
  auto in = jsonLines(bin + "/stdin.jsonl");
  ASSERT_EQ(in.size(), 1u);
  // The log wraps each line the fake read as a string, and that string is JSON itself, hence the
  // second parse. The prompt is the chat's id, the text without "@claude", and the hint.
  auto prompt = nlohmann::json::parse(in[0].value("line", "{}"));
  EXPECT_EQ(prompt["message"]["content"], kChat + " make a page\n\n`zull` says where you are.");
}

TEST_F(AgentChat, ThrowingAwayTheAgentsFaceStopsItsRunAndAllItStarted) {
  // The agent and the process it starts would each last 120 seconds, longer than the 20 seconds
  // allowed for their end, so a pass means the stop ended them. The description "Thinking it
  // over." is shown as "thinking it over", without its capital and full stop.
  scenario({{"runs",
             {{{{"read", 1}},
               {{"init", "s-long"}},
               {{"tool", "Read"}, {"input", {{"description", "Thinking it over."}}}},
               {{"grandchild", 120}},
               {{"sleep", 120}},
               {{"text", "never said"}}}}}});
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  // An address works without the "@" as well: "claude, " is taken off and "think it over" is
  // stored.
  ASSERT_NO_FATAL_FAILURE(sayAsThePage("claude, think it over"));
  ASSERT_TRUE(awaitRecord(*tab, seatedDoing("thinking it over"), 30s)) << windowLog();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(bin + "/grandchild"); }, 20s));
  auto seated = seats();
  ASSERT_EQ(seated.size(), 1u);
  int agent = jsonLines(bin + "/runs.jsonl").at(0).value("pid", 0);
  int grandchild = std::stoi(slurp(bin + "/grandchild"));
  // Shows the agent was alive before the stop; otherwise finding it ended later would prove
  // nothing.
  ASSERT_FALSE(ended(agent));

  // The seat's presence row is the handle on the run: deleting it by its id stops the agent.
  Answer stop = asThePage("DELETE", base + "/.zull/here/" + seated[0].value("id", ""));
  EXPECT_EQ(stop.status, 204) << stop.body;
  EXPECT_TRUE(testing::eventually([&] { return seats().empty(); }, 20s)) << "the seat left";
  // The grandchild is checked by its own pid, since ending the agent alone would leave it running.
  // An unreaped process counts as ended.
  EXPECT_TRUE(testing::eventually([&] { return ended(agent) && ended(grandchild); }, 20s))
      << "the agent and what it started are gone";
  Answer again = asThePage("DELETE", base + "/.zull/here/" + seated[0].value("id", ""));
  EXPECT_EQ(again.status, 404) << "nothing is seated there now";
  usleep(1500000);  // what a stopped run might still say would land by now
  auto got = messages();
  ASSERT_EQ(got.size(), 1u) << nlohmann::json(got).dump() << " (a stopped run says nothing more)";
  EXPECT_EQ(got[0].value("text", ""), "think it over");
}

TEST_F(AgentChat, AMessageWrittenOnTheCloudWakesTheAgentOnTheMachine) {
  scenario({{"runs", {{{{"read", 1}}, {{"init", "s-cloud"}}, {{"text", "heard you from the cloud"}},
                       {{"result", "done"}}}}}});
  ASSERT_TRUE(chatRelayed(kChat)) << "the account's relay is open";
  int64_t ts = nowMs();
  std::string id = "6e7f8091-a2b3-4c4d-9e5f-6a7b8c9d0e1f";
  nlohmann::json m = {{"author", "ann"}, {"id", id}, {"role", "user"}, {"text", "@claude what is here?"}, {"ts", ts}};
  // This goes to the cloud's port with ann's token, while messages() and seats() read from the
  // window, so the message has to travel down before anything is seen.
  Answer put = testing::fetch(port, "PUT", at(".chats/" + kChat + "/" + fileOf(ts, id)), "Authorization: token-ann\r\n",
                              m.dump());
  ASSERT_LT(put.status, 300) << put.body;

  ASSERT_TRUE(testing::eventually([&] { return messages().size() >= 2; }, 30s)) << windowLog();
  ASSERT_TRUE(testing::eventually([&] { return seats().empty(); }, 20s));
  auto got = messages();
  // The person's message and the one text: the "result" step's "done" differs from the text here
  // and still does not become a message.
  ASSERT_EQ(got.size(), 2u) << nlohmann::json(got).dump();
  EXPECT_EQ(got[1].value("text", ""), "heard you from the cloud");
  EXPECT_EQ(got[1].value("agent", ""), "claude");
  EXPECT_EQ(got[1].value("role", ""), "assistant");
  EXPECT_EQ(jsonLines(bin + "/runs.jsonl").size(), 1u) << "one run for the one message";
}

}  // namespace
}  // namespace torvane
