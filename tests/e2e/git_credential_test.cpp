// git's credential helper with the real programs: the window registers the program in the user's global git
// configuration, git asks the helper, the helper asks the machine server, and the signed-in token goes to git for
// the service alone, so a checkout's clone and push never ask the person.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/child.h"
#include "e2e/window_fixture.h"
#include "places/git_runner.h"
#include "support/files.h"
#include "support/git.h"
#include "support/other_user.h"
#include "support/wait.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

class GitCredential : public testing::WindowServed {
 protected:
  void SetUp() override {
    ServedSite::SetUp();
    ASSERT_NO_FATAL_FAILURE(serveSiteAndMachine("7c2e4a10-9b3d-4f5e-8a6c-2d1e0f9a8b7c"));
    if (gitFound().empty()) GTEST_SKIP() << "no git on this machine";
    ASSERT_NO_FATAL_FAILURE(startWindow());
  }

  // A program run as the person's terminal would run it: their HOME, no prompt, nothing else of ours.
  ChildResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& folder = "") {
    ChildSpec job;
    job.program = program;
    job.args = args;
    job.env = {"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
               std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    job.input = input;
    job.dir = folder.empty() ? dir.path() : folder;
    job.limit = 90s;
    auto r = runChild(job);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r ? *r : ChildResult{};
  }
  ChildResult git(const std::vector<std::string>& args, const std::string& input = "", const std::string& folder = "") {
    return run(gitFound(), args, input, folder);
  }
  std::string serviceHost() const { return "127.0.0.1:" + std::to_string(port); }

  // Signs the app page in and waits for the window to name the helper in git's configuration.
  void signedInAndVouched() {
    ASSERT_EQ(asThePage("GET", "/.me").status, 200);
    std::string key = "credential." + service() + ".helper";
    std::string program = std::filesystem::canonical(testing::kBinary()).string();
    std::string want = "\n!'" + program + "' zull credential\n";
    ASSERT_TRUE(testing::eventually(
        [&] {
          return git({"config", "--global", "--get-all", key}).out == want;
        },
        20s))
        << git({"config", "--global", "--get-all", key}).out;
  }
};

TEST_F(GitCredential, GitGetsTheTokenForTheServicesHostAlone) {
  ASSERT_NO_FATAL_FAILURE(signedInAndVouched());
  ChildResult filled = git({"credential", "fill"}, "protocol=http\nhost=" + serviceHost() + "\n\n");
  EXPECT_TRUE(filled.ok()) << filled.err;
  EXPECT_NE(filled.out.find("username=zull\npassword=token-ann\n"), std::string::npos) << filled.out;

  // Another host has no helper of ours, and git, not allowed to prompt, gives up with nothing.
  ChildResult other = git({"credential", "fill"}, "protocol=https\nhost=example.org\n\n");
  EXPECT_FALSE(other.ok());
  EXPECT_EQ(other.out.find("password="), std::string::npos) << other.out;

  // The helper itself, as git runs it: the machine server answers a host that is not the service's with nothing.
  std::string binary = testing::kBinary();
  ChildResult mine = run(binary, {"zull", "credential", "get"}, "protocol=http\nhost=" + serviceHost() + "\n");
  EXPECT_EQ(mine.exitCode, 0);
  EXPECT_EQ(mine.out, "username=zull\npassword=token-ann\n");
  ChildResult elsewhere = run(binary, {"zull", "credential", "get"}, "protocol=https\nhost=example.org\n");
  EXPECT_EQ(elsewhere.exitCode, 0);
  EXPECT_EQ(elsewhere.out, "");
  for (const char* op : {"store", "erase"}) {
    ChildResult ignored = run(binary, {"zull", "credential", op}, "protocol=http\nhost=x\npassword=y\n");
    EXPECT_EQ(ignored.exitCode, 0) << op;
    EXPECT_EQ(ignored.out, "") << op;
  }
}

TEST_F(GitCredential, ACallerOfAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a caller of another user needs root to be made";
  ASSERT_NO_FATAL_FAILURE(signedInAndVouched());
  std::string body = "protocol=http\nhost=" + serviceHost() + "\n";
  std::string request = "POST /credential HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(windowPort) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  bool closed = false;
  std::string theirs = testing::askAsNobody(windowPort, request, closed);
  // The machine port serves nobody else at all, so not even the helper's empty answer goes to them.
  EXPECT_EQ(theirs, "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(theirs.find("password="), std::string::npos) << theirs;
  // The same request from this user is lent the token.
  testing::Answer ours = testing::fetch(windowPort, "POST", "/credential", "", body);
  EXPECT_EQ(ours.body, "username=zull\npassword=token-ann\n");
}

TEST_F(GitCredential, ACheckoutClonesAndPushesWithoutAskingAnyone) {
  ASSERT_NO_FATAL_FAILURE(signedInAndVouched());
  std::string mine = dir.path() + "/checkout";
  // ann's place is hers alone: without the token the service would not even let it be read.
  ChildResult cloned = git({"clone", "-q", service() + "/ann/site.git", mine});
  ASSERT_TRUE(cloned.ok()) << cloned.err;
  EXPECT_EQ(testing::slurp(mine + "/a.md"), "hello\n");

  testing::spit(mine + "/b.md", "from the checkout\n");
  ASSERT_TRUE(git({"add", "b.md"}, "", mine).ok());
  ASSERT_TRUE(
      git({"-c", "user.name=Ann", "-c", "user.email=ann@example.org", "commit", "-q", "-m", "from here"}, "", mine)
          .ok());
  ChildResult pushed = git({"push", "-q", "origin", "HEAD"}, "", mine);
  ASSERT_TRUE(pushed.ok()) << pushed.err << program->stderrText();
  std::string head = gitAt(mine, {"rev-parse", "HEAD"}).first;
  EXPECT_EQ(gitAt(site, {"rev-parse", "HEAD"}).first, head);
  EXPECT_EQ(testing::slurp(site + "/b.md"), "from the checkout\n");
}

}  // namespace
}  // namespace torvane
