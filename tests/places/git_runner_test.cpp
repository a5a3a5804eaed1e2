/*
 * Checks how git is found, started, fed, stopped and reported on. One fixture runs the real git in
 * a new repository, and is skipped where there is none; the other puts a shell script named git
 * first on PATH, so that a test controls how the process behaves. The git that was found is kept
 * between calls, so tests must call forgetGit after changing PATH for a new search to happen. The
 * calls differ in how they report: gitRun gives the whole result even for a stopped process,
 * gitOut and gitOutAt turn failure into an error, and gitAt gives trimmed text with a success
 * flag.
 */
#include "places/git_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::slurp;

using namespace std::chrono_literals;

// A final line break adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Runs against the real git, in a repository made in a fresh folder.
class GitRunnerReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the search start anew, so that a git kept from an earlier test is not used.
    forgetGit();
    if (gitFound().empty()) GTEST_SKIP() << "no git on this machine";
    repo_ = tmp_.path() + "/repo";
    auto r = gitOut({"init", "-q", "-b", "main", repo_});
    ASSERT_TRUE(r) << r.error().text();
  }
  testing::TempDir tmp_;
  std::string repo_;
};

TEST_F(GitRunnerReal, GitAtTrimsAndTellsSuccess) {
  auto [dir, ok] = gitAt(repo_, {"rev-parse", "--git-dir"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(dir, ".git");  // git prints ".git\n"

  auto [missing, found] = gitAt(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/nope"});
  EXPECT_FALSE(found);
  EXPECT_EQ(missing, "");

  // Git stores the value with its outer spaces, so the next check shows that trimming takes spaces
  // at both ends and not just the line break.
  ASSERT_TRUE(gitAt(repo_, {"config", "torvane.id", "  spaced id  "}).second);
  EXPECT_EQ(gitAt(repo_, {"config", "torvane.id"}), std::make_pair(std::string("spaced id"), true));

  std::ofstream(repo_ + "/a.txt") << "a\n";
  ASSERT_TRUE(gitAt(repo_, {"add", "a.txt"}).second);
  // The identity is given on the command line so that the commit works on a machine with no git
  // user set up.
  auto [_, committed] =
      gitAt(repo_, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
  ASSERT_TRUE(committed);
  auto [head, headOk] = gitAt(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/main"});
  EXPECT_TRUE(headOk);
  EXPECT_EQ(head.size(), 40u);
  EXPECT_EQ(head.find_first_not_of("0123456789abcdef"), std::string::npos) << head;
}

TEST_F(GitRunnerReal, ItsOwnEntriesWinOverTheProcesssEnvironment) {
  // git finds the first entry of a name, so one that merely came later would go unseen.
  setenv("GIT_TERMINAL_PROMPT", "1", 1);
  setenv("ZULL_RUNNER_PROBE", "ours", 1);
  GitOpts opts;
  opts.env = {"ZULL_RUNNER_PROBE=given"};
  // An alias that starts with "!" runs as a shell command, so this prints the environment that git
  // hands to its own child.
  auto out = gitOutAt(repo_, {"-c", "alias.seen=!env", "seen"}, opts);
  // Cleared before the assertion below, which would leave the test at once on failure and let the
  // variables reach later tests.
  unsetenv("GIT_TERMINAL_PROMPT");
  unsetenv("ZULL_RUNNER_PROBE");
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::string> probes, prompts;
  for (const auto& l : lines(*out)) {
    if (l.rfind("ZULL_RUNNER_PROBE=", 0) == 0) probes.push_back(l);
    if (l.rfind("GIT_TERMINAL_PROMPT=", 0) == 0) prompts.push_back(l);
  }
  // Exactly one entry may be left for each name: "ours" gives way to "given", and the prompt
  // setting "1" to "0".
  EXPECT_EQ(probes, std::vector<std::string>{"ZULL_RUNNER_PROBE=given"});
  EXPECT_EQ(prompts, std::vector<std::string>{"GIT_TERMINAL_PROMPT=0"});
}

TEST_F(GitRunnerReal, FailureCarriesGitsWords) {
  std::string plain = tmp_.path() + "/plain";
  mkdir(plain.c_str(), 0755);
  auto r = gitOutAt(plain, {"rev-parse", "--git-dir"});
  ASSERT_FALSE(r);
  // The error text starts with the exit status and goes on with what git itself printed; 128 is
  // git's status for a fatal error.
  EXPECT_EQ(r.error().text().rfind("exit status 128: ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("not a git repository"), std::string::npos) << r.error().text();
  EXPECT_EQ(gitAt(plain, {"rev-parse", "--git-dir"}), std::make_pair(std::string(), false));
}

TEST_F(GitRunnerReal, InputReachesGit) {
  GitOpts o;
  // The blob id depends on every byte, so a lost or added line break in the input would change it.
  o.input = "hello\n";
  auto id = gitOutAt(repo_, {"hash-object", "--stdin"}, o);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "ce013625030ba8dba906f756967f9e9ca394464a\n");  // git's blob id of "hello\n"
}

// A folder on PATH holding a stand-in named git; PATH and the kept git are put back after.
class GitRunnerStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    oldPath_ = p ? p : "";
    bin_ = tmp_.path() + "/bin";
    mkdir(bin_.c_str(), 0755);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    forgetGit();
  }
  // The stand-in answers --version so that the finder accepts it, and otherwise runs body.
  void standIn(const std::string& body) {
    std::string path = bin_ + "/git";
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'git version 0-stand-in'; exit 0; fi\n"
                        << body;
    chmod(path.c_str(), 0755);
    setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    forgetGit();
    ASSERT_EQ(gitFound(), path);
  }
  testing::TempDir tmp_;
  std::string oldPath_, bin_;
};

TEST_F(GitRunnerStandIn, EnvironmentEndsWithNoPromptAndArgsAreExact) {
  // The shell's own /proc entry shows the environment exactly as it was given at exec, in order.
  standIn(
      "tr '\\000' '\\n' < /proc/$$/environ\n"
      "for a in \"$@\"; do printf '[%s]' \"$a\" >&2; done\n");
  setenv("TORVANE_GIT_TEST_MARK", "mine", 1);
  GitOpts o;
  o.env = {"GIT_AUTHOR_NAME=someone"};
  // The script writes the environment to its output and the arguments to its error stream, so the
  // two can be checked apart. The brackets make the empty last argument visible as "[]".
  auto r = gitRun("/some folder", {"log", "--format=%H %s", ""}, o);
  unsetenv("TORVANE_GIT_TEST_MARK");
  ASSERT_TRUE(r) << r.error().text();
  auto env = lines(r->out);
  // Needed before the checks below, which index from the end of the list.
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env.back(), "GIT_TERMINAL_PROMPT=0");
  EXPECT_EQ(env[env.size() - 2], "GIT_AUTHOR_NAME=someone");
  EXPECT_NE(std::find(env.begin(), env.end(), "TORVANE_GIT_TEST_MARK=mine"), env.end());  // ours is passed on
  EXPECT_EQ(r->err, "[-C][/some folder][log][--format=%H %s][]");

  auto plain = gitRun("", {"version"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->err, "[version]");  // no -C without a folder
}

TEST_F(GitRunnerStandIn, LimitInterruptsThenKills) {
  std::string log = tmp_.path() + "/log";
  // The trap notes the interrupt and the loop carries on, so only the kill can end this script.
  standIn("trap 'echo interrupted >> \"" + log +
          "\"' INT\n"
          "echo working\n"
          "while :; do sleep 0.05; done\n");
  GitOpts o;
  o.limit = 300ms;
  o.killGrace = 700ms;
  auto start = Clock::now();
  auto r = gitRun("/tmp", {"fetch"}, o);
  auto took = Clock::now() - start;
  // Running out of time is not an error for gitRun: the result still comes back, with timedOut set
  // and the output so far.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "working\n");
  EXPECT_NE(slurp(log).find("interrupted"), std::string::npos);
  // The limit and the grace add up: 300 ms until the interrupt, then 700 ms until the kill.
  EXPECT_GE(took, 1000ms);

  auto failed = gitOut({"fetch"}, o);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("time limit"), std::string::npos) << failed.error().text();
  // The text printed before the limit is dropped here, so a caller cannot take part of an answer
  // for a whole one.
  EXPECT_EQ(gitAt("/tmp", {"fetch"}, o), std::make_pair(std::string(), false));
}

TEST_F(GitRunnerStandIn, GitThatEndsOnTheInterruptStillCountsAsFailed) {
  // exec puts sleep in the shell's place, so the interrupt reaches the process that is waiting and
  // ends it.
  standIn("echo partial; exec sleep 30\n");
  GitOpts o;
  o.limit = 200ms;
  o.killGrace = 20s;
  auto start = Clock::now();
  auto r = gitOut({"clone"}, o);
  // Waiting out the grace would take over 20 s, so finishing within 15 s shows that the runner
  // returns as soon as git ends.
  EXPECT_LT(Clock::now() - start, 15s);  // ended by the interrupt, long before the kill
  EXPECT_FALSE(r);
}

TEST_F(GitRunnerStandIn, CancelStopsGit) {
  standIn("exec sleep 30\n");
  GitOpts o;
  o.ctx = Context::withCancel(Context::background());
  // The thread captures its own copy of the context by value, so it does not depend on this
  // function's locals.
  auto ctx = o.ctx;
  go([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto r = gitRun("", {"gc"}, o);
  // As with the time limit, a cancelled run still returns a result; cancelled and ok() tell what
  // happened.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->ok());
}

TEST_F(GitRunnerStandIn, KeptOnceFound) {
  standIn("echo stand-in\n");
  setenv("PATH", oldPath_.c_str(), 1);
  EXPECT_EQ(gitFound(), bin_ + "/git");
  auto r = gitOut({"anything"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "stand-in\n");
  forgetGit();
  EXPECT_NE(gitFound(), bin_ + "/git");
}

TEST_F(GitRunnerStandIn, FailingVersionCheckIsNotGit) {
  std::string path = bin_ + "/git";
  std::ofstream(path) << "#!/bin/sh\nexit 1\n";
  chmod(path.c_str(), 0755);
  std::string empty = tmp_.path() + "/empty";
  mkdir(empty.c_str(), 0755);
  // Only the broken stand-in on PATH (the folders after PATH may still hold a real git).
  setenv("PATH", bin_.c_str(), 1);
  forgetGit();
  // May be empty or a real git from a folder outside PATH, depending on the machine, so the checks
  // that need a missing git run only when it is empty.
  std::string got = gitFound();
  EXPECT_NE(got, path);
  if (got.empty()) {
    auto r = gitOut({"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "git not found");
  }
  // Not kept while missing: once a good git is on PATH it is found.
  setenv("PATH", oldPath_.c_str(), 1);
  if (got.empty()) {
    // No forgetGit comes before this call: a failed search must not be remembered.
    EXPECT_FALSE(gitFound().empty());
  }
}

}  // namespace
}  // namespace torvane
