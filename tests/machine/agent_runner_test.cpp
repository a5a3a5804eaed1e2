#include "machine/agent_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/text/hashes.h"
#include "keeper/machine.h"
#include "machine/agent_fixture.h"
#include "places/git_runner.h"

namespace torvane {
namespace {

using json = nlohmann::json;
using testing::eventually;
using testing::slurp;
using testing::spit;

class AgentRunner : public testing::AgentWorld {};

// The exact arguments of a fresh start; a resumed one has "--resume" and the session's id added at
// the end. The tests compare the whole list in order, so a changed flag has to be changed here
// too.
const std::vector<std::string> kArgs = {
    "-p",        "--input-format",         "stream-json",       "--output-format",  "stream-json",
    "--verbose", "--replay-user-messages", "--permission-mode", "bypassPermissions"};

// Follows one chat through two runs: the first starts afresh and stores its session, the second
// resumes it and stores the newer one.
TEST_F(AgentRunner, StartsTheAgentWithItsArgumentsEnvironmentAndPrompt) {
  putAgent();
  // Environment names are case-sensitive here, so "Path" is a second variable beside PATH. The
  // runner must fold its value into PATH and drop the odd spelling.
  env.set("Path", "/opt/lower/bin");
  runAgent(folder, "chat-1", "chat-1 make a page");
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["argv"].get<std::vector<std::string>>(), kArgs);
  // The fake reports a resolved working directory, so the folder is resolved as well, in case the
  // temporary path goes through a link.
  EXPECT_EQ(r[0]["cwd"], std::filesystem::canonical(folder).string());
  const json& e = r[0]["env"];
  EXPECT_FALSE(e.contains("CLAUDECODE"));
  EXPECT_FALSE(e.contains("AI_AGENT"));
  EXPECT_FALSE(e.contains("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_FALSE(e.contains("Path"));
  EXPECT_EQ(e["HOME"], root + "/home");
  std::string gitDir = std::filesystem::path(gitFound()).parent_path().string();
  // The order is bin, git's directory, the inherited PATH and last the value of "Path". With git
  // in /usr/bin that reads bin:/usr/bin:bin:/usr/bin:/bin:/opt/lower/bin; repeated directories are
  // kept.
  EXPECT_EQ(e["PATH"], bin + ":" + gitDir + ":" + bin + ":/usr/bin:/bin:/opt/lower/bin");
  // The prompt goes in as one stream record, keys in order.
  ASSERT_EQ(stdinOf(0).size(), 1u);
  // The record is compared as text, so the order of its keys counts as well. The session id is
  // empty even though the agent gives the session a name later.
  EXPECT_EQ(stdinOf(0)[0], R"({"message":{"content":"chat-1 make a page","role":"user"},"parent_tool_use_id":null,)"
                           R"("session_id":"","type":"user"})");
  // Its session is kept for the chat, private to the user.
  std::string file = claudeSessionFile(folder, "chat-1");
  // The zero byte between folder and chat cannot occur in a path, so two different pairs cannot
  // run together into the same text. Twelve bytes of the hash are written as 24 hex digits, the
  // length checked next.
  EXPECT_EQ(file, zullCache({"sessions", shortHash(folder + '\0' + "chat-1", 12)}));
  EXPECT_EQ(std::filesystem::path(file).filename().string().size(), 24u);
  EXPECT_EQ(slurp(file), "s-0");
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(file).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Its words went out through the program's own command line, marked as the agent's.
  auto s = says();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["argv"].get<std::vector<std::string>>(), (std::vector<std::string>{"zull", "say", "chat-1", "ok"}));
  // The fixture sets AI_AGENT to "claude-outer", so this value shows that the mark is set anew for
  // the say step and not inherited.
  EXPECT_EQ(s[0]["env"]["AI_AGENT"], "claude");
  EXPECT_FALSE(s[0]["env"].contains("CLAUDECODE"));
  EXPECT_EQ(s[0]["cwd"], std::filesystem::canonical(folder).string());

  // The next run of the chat resumes the session.
  runAgent(folder, "chat-1", "chat-1 and now the title");
  r = runs();
  ASSERT_EQ(r.size(), 2u);
  std::vector<std::string> resumed = kArgs;
  resumed.push_back("--resume");
  resumed.push_back("s-0");
  EXPECT_EQ(r[1]["argv"].get<std::vector<std::string>>(), resumed);
  // The second run's id has replaced the first, so a third run would resume "s-1".
  EXPECT_EQ(slurp(file), "s-1");
}

// The scenario mixes words with things that must not be said: blank blocks, a line that is no JSON
// record, and a result that repeats the last block. Only the two real blocks may come out, once
// each. The pause after the tool call leaves the seat's row on "editing notes.md" long enough to
// be seen, with the path given relative to the folder.
TEST_F(AgentRunner, EachBlockOfWordsIsSaidAndToolCallsMoveTheSeat) {
  putAgent();
  scenario(R"({"runs": [[{"read": 1}, {"init": "s-a"},
                          {"tool": "Edit", "input": {"file_path": ")" +
           folder + R"(/notes.md"}},
                          {"sleep": 1.5}, {"texts": ["first block", "   ", "second block"]},
                          {"raw": "this is no record"}, {"text": "\n"}, {"result": "second block"}]]})");
  std::thread run([&] { runAgent(folder, "chat-2", "go"); });
  EXPECT_TRUE(eventually([&] {
    auto row = seatRow();
    return row && row->here.doing == "editing notes.md" && row->here.at == "notes.md" && row->here.chat == "chat-2";
  }));
  run.join();
  EXPECT_EQ(saidTexts(), (std::vector<std::string>{"first block", "second block"}));
  EXPECT_FALSE(seatRow());  // the seat left with the run
}

// The first start is refused because of the stored session, and the second goes without
// "--resume". The refusal itself is not said: the chat sees only the "ok" of the second start,
// whose session then replaces the forgotten one.
TEST_F(AgentRunner, ARejectedResumeRunsOnceMoreAfresh) {
  putAgent();
  scenario(R"({"reject_resume": true})");
  std::string file = claudeSessionFile(folder, "chat-3");
  // The line end in the file must not reach the command line; the argument expected below is
  // without it.
  spit(file, "forgotten-session\n");
  runAgent(folder, "chat-3", "hello");
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  std::vector<std::string> resumed = kArgs;
  resumed.push_back("--resume");
  resumed.push_back("forgotten-session");
  EXPECT_EQ(r[0]["argv"].get<std::vector<std::string>>(), resumed);
  EXPECT_EQ(r[1]["argv"].get<std::vector<std::string>>(), kArgs);
  EXPECT_EQ(slurp(file), "s-1");
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"ok"});
}

// Both the text and the result are blank, so nothing would be said; the chat gets a fixed sentence
// instead of silence.
TEST_F(AgentRunner, AnAgentThatSaysNothingIsToldOf) {
  putAgent();
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"text": "  "}, {"result": ""}]]})");
  runAgent(folder, "chat-4", "hello");
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"claude woke and said nothing"});
}

// A result marked as an error is said when no words came before it, and it takes the place of the
// "said nothing" sentence.
TEST_F(AgentRunner, AnErrorResultIsSaidInsteadOfNothing) {
  putAgent();
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"result": "credit is used up", "is_error": true},
                          {"exit": 1}]]})");
  runAgent(folder, "chat-5", "hello");
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"credit is used up"});
}

TEST_F(AgentRunner, AProcessThatCannotStartSaysNothing) {
  // The file is executable but is neither a binary nor a script with an interpreter line, so it is
  // found on PATH and then fails to start. That keeps this case apart from a missing command line,
  // which gives the install words.
  spit(bin + "/claude", "not a program");
  ::chmod((bin + "/claude").c_str(), 0755);
  // "auth status" cannot run either, so the sign-in is tried, and fails, first.
  runAgent(folder, "chat-6", "hello");
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"claude woke and said nothing"});
}

// The agent starts a process of its own, and both would last 120 seconds. Ending well under 60
// shows that they were killed and did not simply run out, and a stopped run must not add the "said
// nothing" sentence.
TEST_F(AgentRunner, StoppingTheSeatKillsTheWholeGroupAndSaysNothingMore) {
  putAgent();
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"grandchild": 120}, {"sleep": 120}]]})");
  auto began = std::chrono::steady_clock::now();
  std::thread run([&] { runAgent(folder, "chat-7", "hello"); });
  std::optional<HereRow> row;
  // Both are needed before stopping: the row for its id, and the file for the grandchild's process
  // number.
  ASSERT_TRUE(eventually([&] {
    row = seatRow();
    return row && std::filesystem::exists(bin + "/grandchild");
  }));
  pid_t grandchild = std::stoi(slurp(bin + "/grandchild"));
  EXPECT_EQ(::kill(grandchild, 0), 0);
  EXPECT_TRUE(stopRun(localID(folder), row->id));
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts as existing until it is reaped, hence the waiting.
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; }));
  EXPECT_TRUE(saidTexts().empty());
  EXPECT_FALSE(seatRow());
}

// The grandchild inherits the agent's output and keeps it open for 60 seconds after the agent has
// ended. A runner that waited for the end of that output would miss the 30-second limit.
TEST_F(AgentRunner, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  putAgent();
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"grandchild": 60}, {"text": "done"}, {"result": "done"}]]})");
  auto began = std::chrono::steady_clock::now();
  runAgent(folder, "chat-8", "hello");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"done"});
  ::kill(std::stoi(slurp(bin + "/grandchild")), SIGKILL);
}

TEST_F(AgentRunner, ALineOverSixteenMebibytesIsSkipped) {
  putAgent();
  // 17825792 is 17 times 1048576, one mebibyte over the limit. The line after it must still be
  // read whole and said, so the reader has to find its place again at the next line end.
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"big": 17825792}, {"text": "after the long line"},
                          {"result": "x"}]]})");
  runAgent(folder, "chat-9", "hello");
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"after the long line"});
}

// One start serves two turns: the second message arrives on the standard input of the running
// agent instead of starting another. tellLiveAgent returns false both before and after the run,
// which tells a caller that nobody took the message.
TEST_F(AgentRunner, AMessageDuringATurnIsAnsweredInTheSameRun) {
  putAgent();
  scenario(R"({"runs": [[{"read": 1}, {"init": "s"}, {"text": "on it"}, {"sleep": 1.5}, {"result": "on it"},
                          {"read": 1}, {"text": "and that too"}, {"result": "and that too"}, {"drain": 1}]]})");
  EXPECT_FALSE(tellLiveAgent("chat-10", "nobody runs"));
  std::thread run([&] { runAgent(folder, "chat-10", "hello"); });
  // Once "on it" has been said, the run is certainly live and inside its first turn, which the
  // scenario stretches by 1.5 seconds.
  ASSERT_TRUE(eventually([&] { return saidTexts().size() == 1; }));
  EXPECT_TRUE(tellLiveAgent("chat-10", "also the footer"));
  run.join();
  EXPECT_EQ(runs().size(), 1u);
  ASSERT_EQ(stdinOf(0).size(), 2u);
  EXPECT_EQ(json::parse(stdinOf(0)[1])["message"]["content"], "also the footer");
  EXPECT_EQ(saidTexts(), (std::vector<std::string>{"on it", "and that too"}));
  EXPECT_FALSE(tellLiveAgent("chat-10", "after the run"));
}

TEST_F(AgentRunner, NoCommandLineGivesTheInstallWords) {
  runAgent(folder, "chat-11", "hello");
  auto said = saidTexts();
  ASSERT_EQ(said.size(), 1u);
  // Only the beginning is compared, because the fixture has cleared the variable that sets the
  // words after it.
  EXPECT_EQ(said[0].rfind("claude isn't on this computer. to bring it: ", 0), 0u) << said[0];
  EXPECT_TRUE(runs().empty());
}

// The installer leaves a marker file, so the test can tell whether it ran at all, apart from
// whether the agent got installed.
TEST_F(AgentRunner, TheInstallerRunsOnlyWhenItsDigestMatches) {
  std::string installer = root + "/install-agent";
  std::string script = "#!/bin/sh\ncp " + std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/claude " + bin +
                       "/claude\ntouch " + root + "/installed\n";
  spit(installer, script);
  ::chmod(installer.c_str(), 0755);
  env.set("TORVANE_AGENT_INSTALLER", installer);
  // A digest of other content, of full length (32 bytes), so it is refused for its value and not
  // for its form.
  env.set("TORVANE_AGENT_INSTALLER_SHA256", shortHash("something else", 32));
  env.set("TORVANE_AGENT_INSTALL_WORDS", "ask your admin.");
  runAgent(folder, "chat-12", "hello");
  EXPECT_FALSE(std::filesystem::exists(root + "/installed"));
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"claude isn't on this computer. to bring it: ask your admin."});

  // With the right digest a single call does both: it installs the agent and then goes on to
  // answer the message.
  env.set("TORVANE_AGENT_INSTALLER_SHA256", shortHash(script, 32));
  runAgent(folder, "chat-12", "hello");
  EXPECT_TRUE(std::filesystem::exists(root + "/installed"));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(saidTexts().back(), "ok");
}

// The names of the open sites are taken before the login and handed to closeSince afterwards, so
// that what the login opened can be told from what was there before. The login's browser is a
// small script that passes the address on to `zull go`.
TEST_F(AgentRunner, AnAgentNotSignedInSignsInThroughTheWindowFirst) {
  putAgent();
  scenario(R"({"signed_in": false})");
  std::vector<std::string> closedSince;
  AgentSites sites;
  sites.names = [] { return std::vector<std::string>{"home"}; };
  sites.closeSince = [&](const std::vector<std::string>& earlier) { closedSince = earlier; };
  setAgentSites(sites);
  runAgent(folder, "chat-13", "hello");
  // The hooks hold a reference to this test's local list, so they have to be cleared before it
  // goes out of scope.
  setAgentSites({});
  auto auth = jsonLines(bin + "/auth.jsonl");
  ASSERT_EQ(auth.size(), 3u);  // status, status again once the install lock is held, then login
  EXPECT_EQ(auth[0]["argv"].get<std::vector<std::string>>(), (std::vector<std::string>{"auth", "status"}));
  EXPECT_EQ(auth[2]["argv"].get<std::vector<std::string>>(), (std::vector<std::string>{"auth", "login"}));
  std::string hop = zullCache({"browser"});
  EXPECT_EQ(auth[2]["browser"], hop);
  EXPECT_EQ(slurp(hop), "#!/bin/sh\nexec zull go \"$1\"\n");
  EXPECT_EQ(closedSince, std::vector<std::string>{"home"});
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(saidTexts(), std::vector<std::string>{"ok"});
}

TEST_F(AgentRunner, AFailedSayIsLoggedAndTheRunGoesOn) {
  putAgent();
  // The recorder notes the words even when it is told to fail, so both attempts appear in its
  // record.
  spit(sayDir + "/say_status", "1");
  runAgent(folder, "chat-14", "hello");
  // The words did not land, so the run said nothing; that is tried too.
  EXPECT_EQ(saidTexts(), (std::vector<std::string>{"ok", "claude woke and said nothing"}));
}

TEST(AgentSays, LongWordsAreCutAtLineEnds) {
  struct Case {
    std::string text;
    size_t most;
    std::vector<std::string> pieces;
  };
  // The limit counts bytes: "line one\nline two" is 17 of 18, and a third line would not fit. A
  // line longer than the limit is cut within itself, ten letters at 5 into two pieces. With é
  // taking two bytes, "aé" is 3 bytes against a limit of 2 and is cut before the é, not through
  // it.
  const std::vector<Case> cases = {
      {"  short  ", 10, {"short"}},
      {"", 10, {}},
      {"line one\nline two\nline three", 18, {"line one\nline two", "line three"}},
      {"abcdefghij\nk", 5, {"abcde", "fghij", "k"}},
      {"aé\nb", 2, {"a", "é", "b"}},  // never inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(sayPieces(c.text, c.most), c.pieces) << c.text;
  std::string whole;
  for (int i = 0; i < 3000; ++i) whole += "line " + std::to_string(i) + " of the agent's long answer\n";
  auto pieces = sayPieces(whole, kSayMost);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), kSayMost);
    // The line end at each cut is dropped from the pieces, so adding one to every piece must give
    // back the whole text, 109,890 bytes, with nothing lost or doubled. This works only because
    // every cut falls at a line end.
    joined += p + "\n";
  }
  EXPECT_EQ(joined, whole);
}

TEST(AgentRunning, TheAgentsMarksInTheEnvironment) {
  struct Case {
    std::optional<std::string> aiAgent, claudeCode;
    std::string want;
  };
  // A variable that is set but empty counts as not set. AI_AGENT is recognised whatever its case
  // and with a suffix, so "Claude-Code" gives "claude", while an unknown agent gives an empty
  // string.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""}, {"claude", std::nullopt, "claude"}, {"Claude-Code", std::nullopt, "claude"},
      {"other", std::nullopt, ""},      {std::nullopt, "1", "claude"},      {std::nullopt, "", ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    // Both variables are set or cleared in each case, so the marks of an agent that happens to run
    // these tests cannot change the answer.
    if (c.aiAgent) env.set("AI_AGENT", *c.aiAgent);
    else env.unset("AI_AGENT");
    if (c.claudeCode) env.set("CLAUDECODE", *c.claudeCode);
    else env.unset("CLAUDECODE");
    EXPECT_EQ(agentRunning(), c.want) << c.aiAgent.value_or("-") << " " << c.claudeCode.value_or("-");
  }
}

}  // namespace
}  // namespace torvane
