#include "base/proc/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::slurp;

using namespace std::chrono_literals;

// Every test run gets a limit, so a fault shows as a failure rather than a hung suite.
ChildSpec sh(const std::string& script) {
  ChildSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  s.limit = 60s;
  s.killGrace = 1s;
  return s;
}

std::string writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << body;
  chmod(path.c_str(), 0755);
  return path;
}

struct EndCase {
  const char* what;
  std::string script;
  std::optional<std::string> input;
  int exitCode, signal;
  std::string out, err;
};

class ChildEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnds, StatusAndBothStreams) {
  const auto& c = GetParam();
  auto job = sh(c.script);
  job.input = c.input;
  auto r = runChild(job);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, c.exitCode);
  EXPECT_EQ(r->signal, c.signal);
  EXPECT_EQ(r->out, c.out);
  EXPECT_EQ(r->err, c.err);
  EXPECT_FALSE(r->timedOut);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->ok(), c.exitCode == 0 && c.signal == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Child, ChildEnds,
    ::testing::Values(EndCase{"exit", "echo out; echo err >&2; exit 3", std::nullopt, 3, 0, "out\n", "err\n"},
                      EndCase{"signal", "echo before; kill -TERM $$", std::nullopt, -1, SIGTERM, "before\n", ""},
                      EndCase{"input", "cat; echo done >&2", std::string("hello\nworld"), 0, 0, "hello\nworld",
                              "done\n"},
                      EndCase{"empty input", "cat; echo end", std::string(), 0, 0, "end\n", ""},
                      // With no input, standard input is /dev/null: cat ends at once instead of waiting.
                      EndCase{"no input", "cat; echo end", std::nullopt, 0, 0, "end\n", ""},
                      // Output is kept as bytes, NULs included.
                      EndCase{"binary", "printf 'a\\000b'", std::nullopt, 0, 0, std::string("a\0b", 3), ""}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Child, EnvironmentIsExactlyTheGivenOne) {
  ChildSpec s;
  s.program = "/usr/bin/env";
  s.env = {"B=2", "A=1", "EMPTY="};
  s.limit = 60s;
  auto r = runChild(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "B=2\nA=1\nEMPTY=\n");  // in order, and nothing of ours inherited
}

TEST(Child, WorkingFolderAndArgv0) {
  testing::TempDir tmp;
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  auto s = sh("pwd; tr '\\000' ' ' < /proc/$$/cmdline");
  s.dir = tmp.path();
  s.argv0 = "given-name";
  auto r = runChild(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, std::string(real) + "\ngiven-name -c pwd; tr '\\000' ' ' < /proc/$$/cmdline ");
}

TEST(Child, BareNameIsLookedUpOnPath) {
  ChildSpec s;
  s.program = "sh";
  s.args = {"-c", "echo found"};
  s.limit = 60s;
  auto r = runChild(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "found\n");
}

TEST(Child, StartFailuresAreErrors) {
  testing::TempDir tmp;
  std::string plain = tmp.path() + "/plain";
  std::ofstream(plain) << "not a program";
  chmod(plain.c_str(), 0644);

  ChildSpec missing;
  missing.program = tmp.path() + "/nothing-here";
  auto r = runChild(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().code(), ErrorCode::notFound);
  EXPECT_EQ(r.error().sysErr(), ENOENT);

  ChildSpec notExec;
  notExec.program = plain;
  EXPECT_FALSE(runChild(notExec));

  auto badDir = sh("true");
  badDir.dir = tmp.path() + "/no-such-folder";
  EXPECT_FALSE(runChild(badDir));

  EXPECT_FALSE(runChild(ChildSpec{}));
}

// A child that fills the pipe it is not being read from would stall forever against a reader that drains one
// stream to its end first. Here stderr fills first, then stdout, then both at once, while 2 MB go in.
TEST(Child, LargeStreamsAtOnceDoNotDeadlock) {
  const size_t mb = 1 << 20;
  auto s =
      sh("head -c 1048576 /dev/zero | tr '\\000' e >&2;"
         "head -c 1048576 /dev/zero | tr '\\000' o;"
         "(head -c 1048576 /dev/zero | tr '\\000' E >&2) & (head -c 1048576 /dev/zero | tr '\\000' O) & wait;"
         "cat");
  s.input = std::string(2 * mb, 'i');
  auto r = runChild(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 0);
  ASSERT_EQ(r->err.size(), 2 * mb);
  ASSERT_EQ(r->out.size(), 4 * mb);
  EXPECT_EQ(r->err, std::string(mb, 'e') + std::string(mb, 'E'));
  EXPECT_EQ(r->out.substr(0, mb), std::string(mb, 'o'));
  EXPECT_EQ(r->out.substr(mb, mb), std::string(mb, 'O'));
  EXPECT_EQ(r->out.substr(2 * mb), std::string(2 * mb, 'i'));
}

// What a sink is handed, chunk by chunk.
struct Chunks {
  std::vector<size_t> sizes;
  std::string all;
  OutSink sink() {
    return [this](std::string_view bytes) {
      sizes.push_back(bytes.size());
      all.append(bytes);
      return true;
    };
  }
};

// A megabyte to standard output through the sink, four times what a pipe holds, with a quarter megabyte to
// standard error between its pieces: a reader that waited on one stream would stall the child on the other.
TEST(Child, OutputGoesToTheSinkInChunksWhileStandardErrorIsDrained) {
  auto s =
      sh("i=0; while [ $i -lt 64 ]; do"
         "  head -c 16384 /dev/zero | tr '\\000' o;"
         "  head -c 4096 /dev/zero | tr '\\000' e >&2;"
         "  i=$((i+1));"
         "done");
  Chunks got;
  auto r = runChild(s, got.sink());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok()) << r->describe();
  EXPECT_EQ(got.all, std::string(1 << 20, 'o'));
  EXPECT_EQ(r->out, "") << "what a sink takes is not kept";
  EXPECT_EQ(r->err, std::string(256 << 10, 'e'));
  EXPECT_GT(got.sizes.size(), 16u);
  for (size_t n : got.sizes) EXPECT_LE(n, size_t(64 << 10));
}

TEST(Child, TheLimitStopsAChildInTheMiddleOfItsOutput) {
  auto s = sh("printf first; exec sleep 30");
  s.limit = 300ms;
  Chunks got;
  auto start = Clock::now();
  auto r = runChild(s, got.sink());
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got.all, "first") << "what came before the limit reached the sink";
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGINT);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST(Child, ASinkThatWantsNoMoreStopsTheChild) {
  auto s = sh("exec yes");
  s.ownGroup = true;
  size_t taken = 0;
  auto r = runChild(s, [&](std::string_view bytes) {
    taken += bytes.size();
    return taken < 200000;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(taken, 200000u);
  EXPECT_LT(taken, 200000u + (64 << 10)) << "nothing is handed on after the sink said no";
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->signal, SIGINT);
}

// The three steps by hand: some output is pumped, and the child is reaped before its end.
TEST(Child, ReapedBeforeItsEndAChildIsStopped) {
  auto s = sh("echo one; sleep 0.2; echo two; exec sleep 30");
  auto child = Child::spawn(s);
  ASSERT_TRUE(child) << child.error().text();
  Chunks got;
  while (got.all.find("two") == std::string::npos) ASSERT_TRUE((*child)->pumpSome(got.sink())) << got.all;
  EXPECT_EQ(got.all, "one\ntwo\n");
  auto start = Clock::now();
  ChildResult r = (*child)->reap();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_FALSE((*child)->pumpSome(got.sink())) << "nothing is left to pump";
}

TEST(Child, NoDescriptorOfOursReachesTheChild) {
  testing::TempDir tmp;
  std::string marker = tmp.path() + "/leak-marker";
  // Opened without close-on-exec on purpose: a plain file and both ends of a pipe.
  int leaky = open(marker.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(leaky, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);

  ChildSpec s;
  s.program = "/bin/ls";
  s.args = {"-l", "/proc/self/fd/"};
  s.limit = 60s;
  auto r = runChild(s);
  close(leaky);
  close(p[0]);
  close(p[1]);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exitCode, 0) << r->err;

  std::set<int> fds;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t sp = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(sp + 1, arrow - sp - 1));
    std::string target = line.substr(arrow + 4);
    fds.insert(fd);
    if (fd == 0) {
      EXPECT_EQ(target, "/dev/null");
    }
    if (fd == 1 || fd == 2) {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << target;
    }
    // ls's own handle on the folder it lists is the only other one allowed.
    if (fd > 2) {
      EXPECT_NE(target.find("/fd"), std::string::npos) << "leaked " << fd << " -> " << target;
    }
    EXPECT_EQ(target.find("leak-marker"), std::string::npos) << line;
  }
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << r->out;
  EXPECT_LE(fds.size(), 4u) << r->out;
}

// The stand-in ignores the interrupt (it only notes it) and keeps running, so only the kill ends it.
class ChildLimit : public ::testing::TestWithParam<bool> {};

TEST_P(ChildLimit, InterruptThenKill) {
  testing::TempDir tmp;
  std::string log = tmp.path() + "/log";
  std::string prog = writeScript(tmp.path(), "stubborn",
                                 "#!/bin/sh\n"
                                 "trap 'echo interrupted >> \"$1\"' INT\n"
                                 "echo started\n"
                                 "while :; do sleep 0.05; done\n");
  ChildSpec s;
  s.program = prog;
  s.args = {log};
  s.env = {"PATH=/usr/bin:/bin"};
  s.ownGroup = GetParam();
  s.limit = 300ms;
  s.killGrace = 700ms;
  auto start = Clock::now();
  auto r = runChild(s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->cancelled);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_NE(slurp(log).find("interrupted"), std::string::npos);
  EXPECT_GE(took, 1000ms);  // the limit and then the whole grace
  EXPECT_EQ(r->describe(), "stopped at the time limit (signal: killed)");
}

INSTANTIATE_TEST_SUITE_P(Child, ChildLimit, ::testing::Bool());

// An interrupt ends a child that doesn't catch it, even when this process ignores the signal (ignored signals
// are inherited through exec unless the child is given defaults).
TEST(Child, InterruptReachesChildEvenWhenWeIgnoreIt) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old);
  ChildSpec s;
  s.program = "/bin/sleep";
  s.args = {"30"};
  s.limit = 200ms;
  s.killGrace = 20s;
  auto start = Clock::now();
  auto r = runChild(s);
  auto took = Clock::now() - start;
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGINT);
  EXPECT_LT(took, 15s);  // well before the kill would have come
}

TEST(Child, GrandchildHoldingThePipeDoesNotHang) {
  // The shell ends at once; its background sleep keeps stdout and stderr open for 30 s.
  auto s = sh("sleep 30 & echo $!; echo bye >&2");
  s.pipeGrace = 300ms;
  auto start = Clock::now();
  auto r = runChild(s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  pid_t stray = std::atoi(r->out.c_str());
  if (stray > 0) kill(stray, SIGKILL);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->err, "bye\n");
  EXPECT_GT(stray, 0) << r->out;
  EXPECT_LT(took, 20s);
}

TEST(Child, CancelStopsIt) {
  auto ctx = Context::withCancel(Context::background());
  ChildSpec s;
  s.program = "/bin/sleep";
  s.args = {"30"};
  s.ctx = ctx;
  s.killGrace = 20s;
  go([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = runChild(s);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->signal, SIGINT);
  EXPECT_LT(took, 15s);
}

TEST(Child, CancelKillsWhatIgnoresTheInterrupt) {
  auto ctx = Context::withCancel(Context::background());
  auto s = sh("trap '' INT; echo ready; while :; do sleep 0.05; done");
  s.ctx = ctx;
  s.ownGroup = true;
  s.killGrace = 300ms;
  go([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto r = runChild(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "ready\n");
}

TEST(Child, AlreadyCancelledDoesNotStart) {
  testing::TempDir tmp;
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto s = sh("touch " + tmp.path() + "/ran");
  s.ctx = ctx;
  auto r = runChild(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(r.error().code(), ErrorCode::cancelled);
  EXPECT_NE(access((tmp.path() + "/ran").c_str(), F_OK), 0);
}

TEST(Child, ManyAtOnceLeaveNoZombies) {
  // On tasks, with their small stacks, as the server runs children.
  Chan<std::pair<int, int>> codes(24);
  for (int i = 0; i < 24; ++i) {
    go([i, codes]() mutable {
      auto s = sh("exit " + std::to_string(i));
      if (i % 3 == 0) s.input = std::string(100000, 'x');
      auto r = runChild(s);
      codes.send({i, r ? r->exitCode : -1});
    });
  }
  for (int n = 0; n < 24; ++n) {
    std::pair<int, int> got;
    ASSERT_EQ(codes.recvUntil(Clock::now() + 60s, got), Recv::value);
    EXPECT_EQ(got.second, got.first);
  }
  // Every child was reaped by its run: there is no ended child left to collect.
  int st;
  EXPECT_LE(waitpid(-1, &st, WNOHANG), 0);
}

}  // namespace
}  // namespace torvane
