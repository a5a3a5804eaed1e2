#include "places/entry.h"

#include <sys/statvfs.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts/digests.h"
#include "accounts/tokens.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/task/task.h"
#include "front/src.h"
#include "places/git_runner.h"
#include "places/repos.h"
#include "places/room.h"
#include "places/routes.h"

namespace torvane {

bool calledZull(const std::string& program) {
  std::string base = program.substr(program.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  for (char& c : base) c = char(std::tolower((unsigned char)c));
  return base == "zull";
}

Mode chooseMode(const std::string& program, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "app") return Mode::app;
  if (!args.empty() && args[0] == "out") return Mode::out;
  if (!args.empty() && args[0] == "zull") return Mode::zullArg;
  if (calledZull(program)) return Mode::zullCalled;
  if (!args.empty() && args[0] == "window") return Mode::window;
  return Mode::cloud;
}

Err packageStart() {
  makeAccountIndexes();
  makeClient();
  return loadLatinLetters();
}

std::string listenAddress() { return setting("TORVANE_ADDR", ":3000"); }

namespace {

// Steps of the start-up whose walks over the root come with the places on disk.
void loadAccounts() {}
void loadIDs() {}
void listOwners() {}
void unstickEverywhere() {}

void sendLettersEveryMinute() {
  go([] {
    Ticker ticker(std::chrono::seconds(60));
    auto ticks = ticker.c();
    while (ticks.recv()) sendDueLetters(std::chrono::system_clock::now());
  });
}

int64_t freeBytes(const std::string& path) {
  struct statvfs st{};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

void sweepEveryHour() {
  go([] {
    auto at = std::chrono::system_clock::now();
    for (;;) {
      sweepLeftovers(at);
      warnOfRoom(freeBytes(reposRoot()));
      std::this_thread::sleep_for(std::chrono::hours(1));
      at = std::chrono::system_clock::now();
    }
  });
}

}  // namespace

int serveCloud() {
  initPaths();
  loadFileKeySecret();
  loadAccounts();
  loadIDs();
  listOwners();
  unstickEverywhere();
  go(settleTrees);
  resumeLetters();
  sendLettersEveryMinute();
  sweepEveryHour();
  auto mux = routes();
  std::string addr = listenAddress();
  printf("torvane running on %s\n", addr.c_str());
  fflush(stdout);
  auto server = HttpServer::listen(addr, domained(withCORS(mux->handler())));
  if (!server) {
    logf("%s", server.error().text().c_str());
    return 1;
  }
  (*server)->serve();
  return 1;
}

}  // namespace torvane
