#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "keeper/window_hooks.h"
#include "machine/agent_wake.h"
#include "machine/listener.h"
#include "machine/local_accounts.h"
#include "machine/local_place.h"
#include "machine/machine_files.h"
#include "machine/machine_server.h"
#include "machine/window.h"
#include "modes/modes.h"

namespace torvane {
namespace {

// Descriptors the mode app hands over: DevTools requests out, DevTools answers in, the frame pipe.
constexpr int kAsks = 3, kAnswers = 4, kFrame = 5;

// Each folder of the path made with the mode, as far as it is missing.
void makeFolders(const std::string& path, mode_t mode) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    ::mkdir(path.substr(0, at).c_str(), mode);
  }
}

// Reads what the browser program says until it closes the pipe. Its answers go unheard for now.
void drainUntilClosed(int fd) {
  char b[65536];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

int serveWindow() {
  homeReady();
  std::string src = envText("TORVANE_SRC");
  // What the machine side installs below it is in place before the server takes a request.
  startLocalSide();
  startAgents();
  listenMachine(serveMachine);
  std::string app = machineURL();
  if (app.rfind("http://", 0) == 0) app = "https://" + app.substr(7);

  std::string cache = zullCache();
  makeFolders(cache, 0755);
  // Once the mode app is the browser program nobody reads standard error: the log goes to a file when it can.
  int logFd = ::open((cache + "/window.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (FILE* log = logFd >= 0 ? fdopen(logFd, "w") : nullptr) setLogSink(log);
  logf("window: %s", app.c_str());

  printf("%s\n%s\n", app.c_str(), machinePin().c_str());
  fflush(stdout);
  // The reader of those two lines goes away when the mode app becomes the browser program.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }

  publishWindow(std::make_unique<Window>(kAsks, kFrame, app));
  WindowHooks hooks;
  hooks.relaunch = [] { theWindow()->relaunch(); };
  setWindowHooks(std::move(hooks));
  setSitesFile(windowProfile(app) + "/sites");
  if (!src.empty()) go([src] { reloadOnEdits(src); });
  wake({describeTorvaneDir, keepEveryLocalAccount});

  drainUntilClosed(kAnswers);
  setWindowClosing();
  bool relaunching = theWindow()->relaunching();
  logf("window: the browser program has closed%s", relaunching ? ", to start anew" : "");
  if (relaunching) openAnew();
  // Nothing is torn down: the server's threads may still be answering.
  _exit(0);
}

}  // namespace torvane
