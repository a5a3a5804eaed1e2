// The engine launcher with a stand-in child that reports what it was given: exactly descriptors 0 to 4, the
// DevTools ends on 3 and 4 whatever numbers they had here, and its whole group stopped with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "shell/engine_launch.h"
#include "shell_run.h"
#include "support/process.h"

namespace torvane::shell {
namespace {

// Lists the open descriptors without opening one itself, answers on 4 with that list and what it read on 3.
const char* kReporter = R"(import os
fds = []
for fd in range(0, 256):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
got = b''
while not got.endswith(b'\0'):
    b = os.read(3, 4096)
    if not b:
        break
    got += b
os.write(4, (' '.join(map(str, fds)) + '|' + got[:-1].decode()).encode() + b'\0')
)";

LaunchSpec specOf(std::string program, std::vector<std::string> args, std::vector<std::string> env,
                  std::vector<std::pair<int, int>> fds) {
  LaunchSpec plan;
  plan.program = std::move(program);
  plan.args = std::move(args);
  plan.env = std::move(env);
  plan.fds = std::move(fds);
  return plan;
}

// One NUL-ended message, or what came before ten seconds passed.
std::string readFrame(int fd) {
  std::string m;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1 || c == '\0') return m;
    m += c;
  }
}

// The descriptor moved well above the numbers the cases play with.
int high(int fd) {
  int h = fcntl(fd, F_DUPFD_CLOEXEC, 30);
  close(fd);
  return h;
}

struct Pipes {
  int toChild[2], fromChild[2];
  Pipes() {
    EXPECT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) *fd = high(*fd);
  }
};

// Moves a descriptor onto a chosen number in this process, returning what was there to put back later.
struct Placed {
  int number, saved;
  Placed(int source, int number) : number(number) {
    saved = fcntl(number, F_DUPFD_CLOEXEC, 100);
    EXPECT_EQ(dup3(source, number, O_CLOEXEC), number);
  }
  ~Placed() {
    if (saved >= 0) {
      dup3(saved, number, O_CLOEXEC);
      close(saved);
    } else {
      close(number);
    }
  }
};

void expectReport(int readFrom, int writeTo) {
  ASSERT_EQ(write(writeTo, "hello\0", 6), 6);
  // A child that got its ends crossed never answers; the wait for it is bounded.
  EXPECT_EQ(readFrame(readFrom), "0 1 2 3 4|hello");
}

TEST(ShellLaunch, TheChildGetsItsEndsOnThreeAndFourAndNothingElse) {
  Pipes p;
  // A stray descriptor of ours without close-on-exec must not reach the child either.
  int stray = open("/dev/null", O_RDONLY);
  LaunchSpec plan =
      specOf("/usr/bin/python3", {"-c", kReporter}, {"PATH=/usr/bin:/bin"}, {{3, p.toChild[0]}, {4, p.fromChild[1]}});
  auto child = Launched::launch(plan);
  ASSERT_TRUE(child) << child.error().text();
  close(p.toChild[0]);
  close(p.fromChild[1]);
  expectReport(p.fromChild[0], p.toChild[1]);
  EXPECT_EQ(WEXITSTATUS((*child)->wait()), 0);
  close(stray);
  close(p.toChild[1]);
  close(p.fromChild[0]);
}

TEST(ShellLaunch, EndsThatSitOnEachOthersNumbersAreLiftedFirst) {
  Pipes p;
  // The end meant for 3 sits on 4 here and the one meant for 4 on 3: moved one by one, the first move would
  // overwrite the second end before it is moved.
  Placed a(p.toChild[0], 4), b(p.fromChild[1], 3);
  close(p.toChild[0]);
  close(p.fromChild[1]);
  LaunchSpec plan = specOf("/usr/bin/python3", {"-c", kReporter}, {"PATH=/usr/bin:/bin"}, {{3, 4}, {4, 3}});
  auto child = Launched::launch(plan);
  ASSERT_TRUE(child) << child.error().text();
  expectReport(p.fromChild[0], p.toChild[1]);
  EXPECT_EQ(WEXITSTATUS((*child)->wait()), 0);
  close(p.toChild[1]);
  close(p.fromChild[0]);
}

TEST(ShellLaunch, InheritedPipesAreMadeCloseOnExec) {
  int a[2];
  ASSERT_EQ(pipe(a), 0);
  a[0] = high(a[0]);
  a[1] = high(a[1]);
  {
    Placed three(a[0], 3), four(a[1], 4);
    fcntl(3, F_SETFD, 0);
    fcntl(4, F_SETFD, 0);
    EXPECT_TRUE(fdsOpen(3, 4));
    closeOnExec({3, 4, 5});
    EXPECT_EQ(fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(4, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  close(a[0]);
  close(a[1]);
  int b[2];
  ASSERT_EQ(pipe(b), 0);
  b[0] = high(b[0]);
  b[1] = high(b[1]);
  Placed three(b[0], 3);
  close(b[0]);
  close(b[1]);
  int saved = fcntl(4, F_DUPFD_CLOEXEC, 100);
  close(4);
  EXPECT_FALSE(fdsOpen(3, 4));
  if (saved >= 0) {
    dup3(saved, 4, O_CLOEXEC);
    close(saved);
  }
}

TEST(ShellLaunch, StoppingEndsTheWholeGroupAndAMissingProgramIsAnError) {
  // The child starts a grandchild that ignores SIGTERM; both must be gone after the stop.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  out[0] = high(out[0]);
  out[1] = high(out[1]);
  LaunchSpec plan = specOf("/usr/bin/python3",
                           {"-c",
                            "import os, signal, subprocess, sys, time\n"
                            "p = subprocess.Popen(['/usr/bin/python3', '-c', 'import signal, time\\n"
                            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\\nwhile True: time.sleep(1)'])\n"
                            "os.write(4, (str(p.pid) + '\\0').encode())\n"
                            "while True: time.sleep(1)\n"},
                           {"PATH=/usr/bin:/bin"}, {{4, out[1]}});
  auto child = Launched::launch(plan);
  ASSERT_TRUE(child) << child.error().text();
  close(out[1]);
  pid_t grandchild = std::stoi(readFrame(out[0]));
  close(out[0]);
  EXPECT_EQ(getpgid(grandchild), (*child)->pid());
  EXPECT_TRUE(testing::running(grandchild));
  (*child)->stop(std::chrono::milliseconds(300));
  EXPECT_TRUE((*child)->ended());
  for (int i = 0; i < 100 && testing::running(grandchild); i++) usleep(20000);
  EXPECT_FALSE(testing::running(grandchild));

  LaunchSpec none = specOf("/nonexistent/engine", {}, {}, {});
  auto missing = Launched::launch(none);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/nonexistent/engine"), std::string::npos);
}

}  // namespace
}  // namespace torvane::shell
