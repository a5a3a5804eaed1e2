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

Result<std::unique_ptr<Child>> Child::spawn(const ChildSpec& job) {
  if (job.program.empty()) return Error("no program to run");
  if (auto called = job.ctx.error()) return *called;

  UniqueFd inR, inW, outR, outW, errR, errW;
  bool inPipe = job.input || job.feedInput;
  if ((inPipe && !makePipe(inR, inW)) || !makePipe(outR, outW) || !makePipe(errR, errW))
    return Error::fromErrno(errno, std::string("pipe: ") + strerror(errno));

  SpawnParts sp;
  if (inPipe) posix_spawn_file_actions_adddup2(&sp.fa, inR.get(), 0);
  else posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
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
  // The child's ends are the child's alone: a pipe only ends once every writer is closed.
  inR.reset();
  outW.reset();
  errW.reset();

  std::unique_ptr<Child> c(new Child());
  c->job_ = job;
  c->pid_ = pid;
  c->inW_ = std::move(inW);
  c->outR_ = std::move(outR);
  c->errR_ = std::move(errR);
  if (c->job_.input) {
    setNonBlocking(c->inW_.get());
    if (c->job_.input->empty()) c->inW_.reset();
  }
  setNonBlocking(c->outR_.get());
  setNonBlocking(c->errR_.get());

  c->pidfd_.reset(pidfdOpen(pid));
  c->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wakeFd = c->wake_.get();
  c->watchCancel_ = c->wake_.valid();
  if (c->watchCancel_) {
    c->cancelId_ = c->job_.ctx.onCancel([wakeFd] {
      uint64_t one = 1;
      ssize_t n = ::write(wakeFd, &one, sizeof one);
      (void)n;
    });
  }
  if (c->job_.limit) c->limitAt_ = Clock::now() + *c->job_.limit;
  return c;
}

Child::~Child() {
  if (!reaped_) reap();
}

void Child::signalChild(int sig) {
  if (exited_) return;
  ::kill(job_.ownGroup ? -pid_ : pid_, sig);
}

void Child::beginStop(Deadline now) {
  if (stopping_) return;
  stopping_ = true;
  if (job_.stopSignal == SIGKILL || job_.killGrace <= Clock::duration::zero()) {
    signalChild(SIGKILL);
    killed_ = true;
  } else {
    signalChild(job_.stopSignal);
    killAt_ = now + job_.killGrace;
  }
}

void Child::reapNow(bool block) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;  // still running
  // A failure here means someone else reaped it (SIGCHLD ignored); how it ended is then unknown.
  if (r < 0) {
  } else if (WIFEXITED(st)) {
    res_.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res_.signal = WTERMSIG(st);
  }
  exited_ = true;
  pipesUntil_ = Clock::now() + job_.pipeGrace;
  inW_.reset();
}

bool Child::round(const OutSink& sink, bool& gave) {
  if (finished_) return false;
  auto now = Clock::now();
  if (!exited_) {
    if (limitAt_ && now >= *limitAt_ && !stopping_) {
      res_.timedOut = true;
      beginStop(now);
    }
    if (stopping_ && !killed_ && now >= killAt_) {
      signalChild(SIGKILL);
      killed_ = true;
    }
  } else if ((!outR_ && !errR_) || now >= pipesUntil_) {
    finished_ = true;
    return false;
  }

  pollfd fds[5];
  int n = 0;
  auto add = [&](bool want, int fd, short events) {
    if (!want) return -1;
    fds[n] = {fd, events, 0};
    return n++;
  };
  int iOut = add(outR_.valid(), outR_.get(), POLLIN);
  int iErr = add(errR_.valid(), errR_.get(), POLLIN);
  int iIn = add(inW_.valid() && job_.input, inW_.get(), POLLOUT);
  int iPid = add(!exited_ && pidfd_.valid(), pidfd_.get(), POLLIN);
  int iWake = add(!exited_ && watchCancel_, wake_.get(), POLLIN);

  std::optional<Deadline> next;
  auto sooner = [&](Deadline d) {
    if (!next || d < *next) next = d;
  };
  if (!exited_) {
    if (limitAt_ && !stopping_) sooner(*limitAt_);
    if (stopping_ && !killed_) sooner(killAt_);
    // Without a process descriptor, exit is noticed by looking now and then.
    if (!pidfd_) sooner(now + std::chrono::milliseconds(20));
  } else {
    sooner(pipesUntil_);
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
    if (!exited_) reapNow(true);
    finished_ = true;
    return false;
  }
  if (pr <= 0) {
    if (!exited_ && !pidfd_) reapNow(false);
    return true;
  }
  const short done = POLLIN | POLLHUP | POLLERR;
  if (iOut >= 0 && (fds[iOut].revents & done)) {
    if (!sink) {
      if (!readSome(outR_.get(), res_.out)) outR_.reset();
    } else {
      chunk_.clear();
      bool more = readSome(outR_.get(), chunk_);
      if (!chunk_.empty()) {
        gave = true;
        if (!sink(chunk_)) {
          // The reader wants no more: the child is stopped and the rest of its output dropped.
          more = false;
          if (!res_.timedOut) res_.cancelled = true;
          beginStop(Clock::now());
        }
      }
      if (!more) outR_.reset();
    }
  }
  if (iErr >= 0 && (fds[iErr].revents & done) && !readSome(errR_.get(), res_.err)) errR_.reset();
  if (iIn >= 0 && fds[iIn].revents) {
    if (fds[iIn].revents & (POLLERR | POLLHUP)) {
      inW_.reset();
    } else {
      PipeSignalHold hold;
      size_t k = std::min(kChunk, job_.input->size() - inAt_);
      ssize_t w = ::write(inW_.get(), job_.input->data() + inAt_, k);
      if (w > 0) inAt_ += size_t(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inAt_ >= job_.input->size()) inW_.reset();
    }
  }
  if (iWake >= 0 && (fds[iWake].revents & POLLIN)) {
    uint64_t v;
    ssize_t r = ::read(wake_.get(), &v, sizeof v);
    (void)r;
    watchCancel_ = false;
    if (!res_.timedOut) res_.cancelled = true;
    beginStop(Clock::now());
  }
  if (iPid >= 0 && (fds[iPid].revents & POLLIN)) reapNow(true);
  if (!exited_ && !pidfd_) reapNow(false);
  return true;
}

UniqueFd Child::takeInput() {
  if (job_.input || !job_.feedInput) return UniqueFd();
  return std::move(inW_);
}

void Child::pump(const OutSink& sink) {
  bool gave = false;
  while (round(sink, gave)) {
  }
}

bool Child::pumpSome(const OutSink& sink) {
  bool gave = false;
  while (!gave)
    if (!round(sink, gave)) return false;
  return true;
}

ChildResult Child::reap() {
  if (reaped_) return res_;
  if (!finished_) {
    // Left before its end: stopped as a cancelled child is, and what it still writes is dropped.
    if (!exited_) {
      if (!res_.timedOut) res_.cancelled = true;
      beginStop(Clock::now());
    }
    outR_.reset();
    pump();
  }
  if (cancelId_) job_.ctx.removeOnCancel(cancelId_);
  cancelId_ = 0;
  reaped_ = true;
  return res_;
}

Result<ChildResult> runChild(const ChildSpec& job) { return runChild(job, nullptr); }

Result<ChildResult> runChild(const ChildSpec& job, const OutSink& sink) {
  auto child = Child::spawn(job);
  if (!child) return child.error();
  (*child)->pump(sink);
  return (*child)->reap();
}

}  // namespace torvane
