// Starts the built program as its users do and talks to it over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/http_client.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::Program;
using testing::TempDir;

const std::string kBin = TORVANE_BIN;

TEST(CloudStart, ServesWithItsOwnRoot) {
  TempDir dir;
  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Program p(kBin, {}, {{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}},
            dir.path());
  ASSERT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
  struct stat st {};
  EXPECT_EQ(stat((dir.path() + "/repos/.users").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The line comes once the socket listens: the first connection needs no retry.
  Answer opts = testing::fetch(port, "OPTIONS", "/open");
  EXPECT_EQ(opts.status, 204);
  EXPECT_EQ(opts.header("access-control-allow-origin"), "*");
  EXPECT_EQ(opts.header("access-control-allow-headers"), "content-type, authorization, range, last-event-id, typed");
  EXPECT_EQ(opts.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, MOVE, OPTIONS");
  EXPECT_EQ(opts.body, "");

  Answer nothing = testing::fetch(port, "GET", "/api/nothing");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "no such path\n");
  EXPECT_EQ(nothing.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nothing.header("x-content-type-options"), "nosniff");

  Answer manifest = testing::fetch(port, "GET", "/manifest.webmanifest");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.header("content-type"), "application/manifest+json");
  EXPECT_NE(manifest.body.find(R"("name":"torvane")"), std::string::npos) << manifest.body;
  Answer bad = testing::fetch(port, "POST", "/api/token", "", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad email\n");
  EXPECT_EQ(testing::fetch(port, "POST", "/api/voice/ear").status, 401);
  EXPECT_EQ(p.wait(0), -1);  // still running
}

TEST(CloudStart, ItsLineMeansItTakesConnections) {
  TempDir dir;
  for (int i = 0; i < 8; i++) {
    int port = testing::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    Program p(kBin, {}, {{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}}, dir.path());
    ASSERT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
    EXPECT_EQ(testing::fetch(port, "GET", "/api/nothing").status, 404) << "start " << i;
  }
}

TEST(CloudStart, EmptyAddressListensOn3000AndATakenAddressFails) {
  TempDir dir;
  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env{{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}};
  Program first(kBin, {}, env, dir.path());
  ASSERT_EQ(first.readLine(20000), "torvane running on " + addr);
  Program second(kBin, {}, env, dir.path());
  EXPECT_EQ(second.wait(20000), 1);
  EXPECT_EQ(second.readLine(5000), "");  // no start-up line for a server that never listened
  EXPECT_NE(second.stderrText().find("listen tcp " + addr), std::string::npos) << second.stderrText();

  // Port 3000 may be taken on the machine that runs the tests; then the failure names it.
  Program dflt(kBin, {}, {{"TORVANE_ADDR", ""}, {"TORVANE_REPOS_DIR", dir.path() + "/r2"}}, dir.path());
  std::string line = dflt.readLine(20000);
  if (line.empty()) {
    EXPECT_EQ(dflt.wait(20000), 1);
    EXPECT_NE(dflt.stderrText().find("listen tcp :3000: bind"), std::string::npos) << dflt.stderrText();
  } else {
    EXPECT_EQ(line, "torvane running on :3000");
  }
}

TEST(CloudStart, ModesNotBuiltYetSayAndExit2) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string argv0, says;
  };
  const std::vector<Case> cases = {
      {{"app"}, "", "app"},
      {{"out"}, "", ""},
      {{"out", "/tmp/sock", "true"}, "", "out"},
  };
  for (const auto& c : cases) {
    auto [status, err] = testing::runProgram(kBin, c.args, {}, dir.path(), c.argv0);
    EXPECT_EQ(status, 2) << c.args[0];
    if (c.says.empty()) {
      EXPECT_EQ(err, "") << c.args[0];
    } else {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      EXPECT_NE(err.find("not built yet"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

TEST(CloudStart, TheFirstArgumentZullOrTheNameZullIsTheCommandLine) {
  TempDir dir;
  // No machine server listens on the port: the hand's command says where it works.
  std::map<std::string, std::string> env{{"TORVANE_PORT", std::to_string(testing::freePort())}};
  for (const auto& [args, argv0] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"zull", "look"}, ""}, {{"look"}, dir.path() + "/ZULL.exe"}, {{"LOOK"}, "/usr/bin/zull"}}) {
    auto [status, err] = testing::runProgram(kBin, args, env, dir.path(), argv0);
    EXPECT_EQ(status, 1) << argv0;
    EXPECT_EQ(err, "zull has a hand only where its app is running\n") << argv0;
  }
}

TEST(CloudStart, AppFolderWithoutLettersStopsTheStart) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/src/core");
  for (std::string text : {"{}", "[\"a\"]", "{\"א\": 1}", "not json"}) {
    std::ofstream(dir.path() + "/src/core/latin.json") << text;
    auto [status, err] = testing::runProgram(kBin, {"app"}, {{"TORVANE_SRC", dir.path() + "/src"}}, dir.path());
    EXPECT_NE(status, 0) << text;
    EXPECT_EQ(err, "src/core/latin.json says no letters\n") << text;
  }
  std::ofstream(dir.path() + "/src/core/latin.json") << "{\"א\": \"a\"}";
  auto [status, err] = testing::runProgram(kBin, {"app"}, {{"TORVANE_SRC", dir.path() + "/src"}}, dir.path());
  EXPECT_EQ(status, 2);  // past the package start-up, into the mode
}

}  // namespace
}  // namespace torvane
