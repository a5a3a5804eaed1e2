/*
 * Starts a program in its own process group with a chosen set of descriptors, and later stops and
 * reaps it. launch prepares the argument and environment arrays before the fork; the child then
 * rearranges its descriptors and execs, reporting a failure as an errno over a close-on-exec pipe.
 * poll and wait share reaped_ and status_, so a collected pid is not waited for again.
 */
#include "shell/engine_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace torvane::shell {

namespace {

// Runs in the forked child. _exit skips the exit handlers and stdio flushing that belong to the
// parent's copy of the process.
[[noreturn]] void childFail(int report, int err) {
  ssize_t w = write(report, &err, sizeof err);
  (void)w;
  _exit(127);
}

}  // namespace

void closeOnExec(std::initializer_list<int> fds) {
  for (int fd : fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Takes the status of any child, so call it once every Launched is finished with: one reaped here
// would afterwards report status 0. Gives up after 3 seconds if children remain.
void reapAllChildren() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = waitpid(-1, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool fdsOpen(int a, int b) { return fcntl(a, F_GETFD) >= 0 && fcntl(b, F_GETFD) >= 0; }

Result<std::unique_ptr<Launched>> Launched::launch(const LaunchSpec& plan) {
  std::vector<std::string> argvText;
  argvText.push_back(plan.argv0.empty() ? plan.program : plan.argv0);
  argvText.insert(argvText.end(), plan.args.begin(), plan.args.end());
  // The arrays point into argvText and envText, so those must not grow or change once the pointers
  // are taken.
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = plan.env;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  int maxTarget = 2;
  for (auto [target, source] : plan.fds) maxTarget = std::max(maxTarget, target);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return Error::fromErrno(e, "fork");
  }
  if (pid == 0) {
    // Only calls that are safe after fork from here on.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl above would send no signal, so the changed parent pid is
    // checked as well.
    if (getppid() != parent) _exit(1);
    // Blocked and ignored signals survive an exec. Without this reset the program would inherit,
    // for example, the SIGPIPE that DevToolsPipe ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    // Lift every source above 10 first: a source that already sits on 3 or 4 would otherwise be overwritten by
    // the move of another one.
    int lifted[16];
    size_t n = std::min<size_t>(plan.fds.size(), 16);
    for (size_t i = 0; i < n; i++) {
      // The copies close at exec, while the dup2 below clears that flag on the final numbers.
      // Targets must stay below 11 so as not to overwrite a copy.
      lifted[i] = fcntl(plan.fds[i].second, F_DUPFD_CLOEXEC, 11);
      if (lifted[i] < 0) childFail(report[1], errno);
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0) childFail(report[1], errno);
    // Done before standard error is replaced, so a stdoutFd of 2 means the parent's standard
    // error. A negative number leaves the stream inherited.
    if (plan.stdoutFd >= 0 && dup2(plan.stdoutFd, 1) < 0) childFail(report[1], errno);
    if (plan.stderrFd >= 0 && dup2(plan.stderrFd, 2) < 0) childFail(report[1], errno);
    for (size_t i = 0; i < n; i++) {
      if (dup2(lifted[i], plan.fds[i].first) < 0) childFail(report[1], errno);
    }
    for (int fd = 3; fd <= maxTarget; fd++) {
      bool given = false;
      for (size_t i = 0; i < n; i++) given = given || plan.fds[i].first == fd;
      if (!given) close(fd);
    }
    // Everything above the given numbers closes; the report pipe is close-on-exec and stays until the exec.
    for (int fd = maxTarget + 1; fd < 1024; fd++) {
      if (fd != report[1]) close(fd);
    }
    syscall(SYS_close_range, 1024, ~0U, 0);
    // Comes before the exec, so a relative program path is resolved from plan.dir.
    if (!plan.dir.empty() && chdir(plan.dir.c_str()) != 0) childFail(report[1], errno);
    execve(plan.program.c_str(), argv.data(), envp.data());
    childFail(report[1], errno);
  }
  // With this end left open, the read below would never see the end of the pipe after a successful
  // exec.
  close(report[1]);
  int err = 0;
  ssize_t got;
  do got = read(report[0], &err, sizeof err);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  std::unique_ptr<Launched> out(new Launched());
  out->pid_ = pid;
  // Bytes mean the child sent its errno; it is reaped before the error is returned so that no
  // zombie remains.
  if (got > 0) {
    out->wait();
    return Error::fromErrno(err, "start " + plan.program + ": " + strerror(err));
  }
  return out;
}

bool Launched::poll() {
  if (reaped_) return true;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
  }
  return reaped_;
}

int Launched::wait() {
  while (!reaped_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, 0);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
    } else if (r < 0 && errno != EINTR) {
      // The child was already collected elsewhere, so its status is unknown; 0 is recorded to end
      // the loop.
      reaped_ = true;
      status_ = 0;
    }
  }
  return status_;
}

void Launched::stop(std::chrono::milliseconds grace) {
  // A pid_ of 0 would make the kill below signal this process's own group.
  if (pid_ <= 0 || stopped_) return;
  stopped_ = true;
  // The group outlives its leader when the leader has gone first: kill it whatever the leader's state.
  kill(-pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!poll() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait ends as soon as the leader exits, so members of its group that are still running are
  // killed here without further grace.
  kill(-pid_, SIGKILL);
  wait();
}

Launched::~Launched() { stop(); }

}  // namespace torvane::shell
