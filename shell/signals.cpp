/*
 * Turns a termination signal into one call of a shutdown function on an ordinary thread, where
 * locks and allocation are allowed. The handler and the watcher thread share a pipe, which must
 * exist before the handlers are installed. The number sent through it decides the exit code. This
 * is set up once for the process, and a second call aborts.
 */
#include "shell/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

namespace torvane::shell {

namespace {

int gReadFd = 0, gWriteFd = 0;

// Runs in the middle of whatever was interrupted, so it keeps to async-signal-safe calls: no
// stdio, no locks.
void handler(int sig) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (sigaction(sig, &dfl, nullptr) != 0) {
    const char msg[] = "Check failed: sigaction(signal, &action, nullptr) == 0\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    _exit(1);
  }
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int32_t n = sig;
  ssize_t w = write(gWriteFd, &n, sizeof n);
  (void)w;
  errno = saved;
}

void fatal(const char* check) {
  fprintf(stderr, "Check failed: %s\n", check);
  abort();
}

}  // namespace

void keepSignalsOffThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void installSignalShutdown(std::function<void(int code)> shutdown) {
  if (gReadFd || gWriteFd) fatal("!g_read_fd");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fprintf(stderr, "Could not create signal pipe: %s\n", strerror(errno));
    fatal("CreatePipe()");
  }
  gReadFd = fds[0];
  gWriteFd = fds[1];
  std::thread([read = gReadFd, shutdown = std::move(shutdown)] {
    keepSignalsOffThisThread();
    for (;;) {
      int32_t n = 0;
      ssize_t got = ::read(read, &n, sizeof n);
      if (got < 0 && errno == EINTR) continue;
      if (got == static_cast<ssize_t>(sizeof n)) {
        // SIGTERM is 15 and so gives 143; SIGINT is 2 and gives 130.
        shutdown(128 + n);
        return;
      }
      // A closed pipe or an error other than EINTR ends the watcher without a shutdown.
      if (got <= 0) return;
    }
  }).detach();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  // While one handler runs the other two wait: two signals pending at once would otherwise have their handlers
  // nested, the later one running first, and the first signal would not decide the code.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGHUP);
  if (sigaction(SIGTERM, &action, nullptr) != 0) fatal("sigaction(SIGTERM, &action, nullptr) == 0");
  if (sigaction(SIGINT, &action, nullptr) != 0) fatal("sigaction(SIGINT, &action, nullptr) == 0");
  if (sigaction(SIGHUP, &action, nullptr) != 0) fatal("sigaction(SIGHUP, &action, nullptr) == 0");
}

}  // namespace torvane::shell
