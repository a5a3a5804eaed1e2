#include "base/proc/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/fs/unique_fd.h"

extern char** environ;

namespace torvane {
namespace {

constexpr size_t kChunk = 64 * 1024;

// The child's ends are dup2'ed onto 0, 1 and 2; an end of ours that already sits on one of those numbers (when this
// process runs with a standard stream closed) would be overwritten before it is moved, so ends live at 3 and up.
bool liftAboveStdio(UniqueFd& fd) {
  if (fd.get() >= 3) return true;
  int high = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (high < 0) return false;
  fd.reset(high);
  return true;
}

bool makePipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return liftAboveStdio(r) && liftAboveStdio(w);
}

void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Reads what is there; false once the pipe is finished with.
bool readSome(int fd, std::string& into) {
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, size_t(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

std::string signalWords(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
  }
  const char* d = sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  std::string s(d);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Writing the input to a child that has stopped reading raises SIGPIPE on this thread; it is held blocked while
// the child runs and any that arrived is taken away before the mask is restored, so it never reaches the process.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalHold() {
    if (!wasPending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

struct SpawnParts {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string ChildResult::describe() const {
  std::string s = signal ? "signal: " + signalWords(signal) : "exit status " + std::to_string(exitCode);
  if (timedOut) return "stopped at the time limit (" + s + ")";
  if (cancelled) return "stopped when cancelled (" + s + ")";
  return s;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<ChildResult> runChild(const ChildSpec& job) {
  if (job.program.empty()) return Error("no program to run");
  if (auto called = job.ctx.error()) return *called;

  UniqueFd inR, inW, outR, outW, errR, errW;
  if ((job.input && !makePipe(inR, inW)) || !makePipe(outR, outW) || !makePipe(errR, errW))
    return Error::fromErrno(errno, std::string("pipe: ") + strerror(errno));

  SpawnParts sp;
  if (job.input)
    posix_spawn_file_actions_adddup2(&sp.fa, inR.get(), 0);
  else
    posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&sp.fa, errW.get(), 2);
  if (!job.dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.fa, job.dir.c_str());
  // Close-on-exec alone is not enough: a descriptor another thread opened without it, or is opening right now,
  // would slip through. The child closes everything above the standard three itself.
  posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);

  // Ignored signals survive exec; the child starts with every signal at its default and none blocked, so our
  // interrupt reaches it and it sees SIGPIPE even though this process ignores it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (job.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sp.attr, 0);
  }
  posix_spawnattr_setflags(&sp.attr, flags);

  std::vector<std::string> argvText;
  argvText.push_back(job.argv0.empty() ? job.program : job.argv0);
  argvText.insert(argvText.end(), job.args.begin(), job.args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = job.env;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = job.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, job.program.c_str(), &sp.fa, &sp.attr, argv.data(), envp.data())
               : posix_spawn(&pid, job.program.c_str(), &sp.fa, &sp.attr, argv.data(), envp.data());
  if (rc != 0) return Error::fromErrno(rc, job.program + ": " + strerror(rc));
  inR.reset();
  outW.reset();
  errW.reset();

  std::optional<PipeSignalHold> hold;
  if (job.input) {
    hold.emplace();
    setNonBlocking(inW.get());
    if (job.input->empty()) inW.reset();
  }
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());

  UniqueFd pidfd(pidfdOpen(pid));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wakeFd = wake.get();
  uint64_t cancelId = 0;
  bool watchCancel = wake.valid();
  if (watchCancel) {
    cancelId = job.ctx.onCancel([wakeFd] {
      uint64_t one = 1;
      ssize_t n = ::write(wakeFd, &one, sizeof one);
      (void)n;
    });
  }

  ChildResult res;
  const auto start = Clock::now();
  std::optional<Deadline> limitAt;
  if (job.limit) limitAt = start + *job.limit;
  size_t inAt = 0;
  bool exited = false, stopping = false, killed = false;
  Deadline killAt{}, pipesUntil{};

  auto signalChild = [&](int sig) {
    if (exited) return;
    ::kill(job.ownGroup ? -pid : pid, sig);
  };
  auto beginStop = [&](Deadline now) {
    if (stopping) return;
    stopping = true;
    if (job.stopSignal == SIGKILL || job.killGrace <= Clock::duration::zero()) {
      signalChild(SIGKILL);
      killed = true;
    } else {
      signalChild(job.stopSignal);
      killAt = now + job.killGrace;
    }
  };
  auto reap = [&](bool block) {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;  // still running
    // A failure here means someone else reaped it (SIGCHLD ignored); how it ended is then unknown.
    if (r < 0) {
    } else if (WIFEXITED(st)) {
      res.exitCode = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      res.signal = WTERMSIG(st);
    }
    exited = true;
    pipesUntil = Clock::now() + job.pipeGrace;
    inW.reset();
  };

  for (;;) {
    auto now = Clock::now();
    if (!exited) {
      if (limitAt && now >= *limitAt && !stopping) {
        res.timedOut = true;
        beginStop(now);
      }
      if (stopping && !killed && now >= killAt) {
        signalChild(SIGKILL);
        killed = true;
      }
    } else if ((!outR && !errR) || now >= pipesUntil) {
      break;
    }

    pollfd fds[5];
    int n = 0;
    auto add = [&](bool want, int fd, short events) {
      if (!want) return -1;
      fds[n] = {fd, events, 0};
      return n++;
    };
    int iOut = add(outR.valid(), outR.get(), POLLIN);
    int iErr = add(errR.valid(), errR.get(), POLLIN);
    int iIn = add(inW.valid(), inW.get(), POLLOUT);
    int iPid = add(!exited && pidfd.valid(), pidfd.get(), POLLIN);
    int iWake = add(!exited && watchCancel, wakeFd, POLLIN);

    std::optional<Deadline> next;
    auto sooner = [&](Deadline d) {
      if (!next || d < *next) next = d;
    };
    if (!exited) {
      if (limitAt && !stopping) sooner(*limitAt);
      if (stopping && !killed) sooner(killAt);
      // Without a process descriptor, exit is noticed by looking now and then.
      if (!pidfd) sooner(now + std::chrono::milliseconds(20));
    } else {
      sooner(pipesUntil);
    }
    int timeoutMs = -1;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeoutMs = int(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
    }

    int pr = poll(fds, nfds_t(n), timeoutMs);
    if (pr < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; end the child rather than leave it running unreaped.
      signalChild(SIGKILL);
      if (!exited) reap(true);
      break;
    }
    if (pr <= 0) {
      if (!exited && !pidfd) reap(false);
      continue;
    }
    const short done = POLLIN | POLLHUP | POLLERR;
    if (iOut >= 0 && (fds[iOut].revents & done) && !readSome(outR.get(), res.out)) outR.reset();
    if (iErr >= 0 && (fds[iErr].revents & done) && !readSome(errR.get(), res.err)) errR.reset();
    if (iIn >= 0 && fds[iIn].revents) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        inW.reset();
      } else {
        size_t k = std::min(kChunk, job.input->size() - inAt);
        ssize_t w = ::write(inW.get(), job.input->data() + inAt, k);
        if (w > 0) inAt += size_t(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inAt >= job.input->size()) inW.reset();
      }
    }
    if (iWake >= 0 && (fds[iWake].revents & POLLIN)) {
      uint64_t v;
      ssize_t r = ::read(wakeFd, &v, sizeof v);
      (void)r;
      watchCancel = false;
      if (!res.timedOut) res.cancelled = true;
      beginStop(Clock::now());
    }
    if (iPid >= 0 && (fds[iPid].revents & POLLIN)) reap(true);
    if (!exited && !pidfd) reap(false);
  }

  if (cancelId) job.ctx.removeOnCancel(cancelId);
  return res;
}

}  // namespace torvane
