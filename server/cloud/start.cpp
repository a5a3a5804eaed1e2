#include "cloud/start.h"

#include "accounts/room_letter.h"
#include "keeper/keeper.h"
#include "places/account_files.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/walks.h"
#include "protocol/folders.h"
#include "protocol/router.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "accounts/account_store.h"
#include "accounts/digests.h"
#include "accounts/signin.h"
#include "accounts/tokens.h"
#include "base/app_files.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/task/task.h"
#include "cloud/routes.h"
#include "places/dot_rules.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/lines.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "places/room.h"
#include "protocol/address.h"
#include "protocol/names.h"

namespace torvane {

std::string listenAddress() { return setting("TORVANE_ADDR", ":3000"); }

namespace {

// Every account's token and e-mail address into the indexes; a token or address
// found twice keeps the later account in name order.
void loadAccounts() {
  eachAccount([](const std::string& name) {
    std::string token = fileText(accountFile(name));
    if (!token.empty()) tokenIndex().set(token, name);
    std::string email = lowerEmail(emailOf(name));
    if (!email.empty()) emailIndex().set(email, name);
  });
}

// Ids are read from each place's git configuration as text: no git runs here.
void loadIDs() {
  eachLoc([](const std::string& owner, const std::string& name) {
    if (name.empty()) return;
    idSet(gitID(placeDir(owner, name)), owner, name);
  });
}

// Each account space and place lists its owner with exactly the role "own".
void listOwners() {
  eachLoc([](const std::string& owner, const std::string& name) {
    PlaceLoc at{owner, name};
    if (role(at, owner) != "own") relines(at, ".people", {{owner, owner + " own"}});
  });
}

// Repairs what a killed process left in every place and branch.
void unstickEverywhere() {
  eachLoc([](const std::string& owner, const std::string& name) {
    if (name.empty()) return;
    unstick(owner, name);
    eachBranch(owner, name, [&](const std::string& branch) { unstick(owner, branch); });
  });
}

// Settles every place and branch, each then kept by its resident keeper, and says so.
void settleAndTell() {
  auto start = Clock::now();
  settleTrees();
  auto running = keepersRunning();
  logf("settled: %zu keepers, %zu of them watched, in %.1f s", running.keepers, running.watched,
       std::chrono::duration<double>(Clock::now() - start).count());
}

void sendLettersEveryMinute() {
  // For tests only: TORVANE_TEST_LETTER_PASS gives the seconds between passes, so a test sees two in one go.
  long every = std::atol(setting("TORVANE_TEST_LETTER_PASS", "60").c_str());
  if (every < 1) every = 60;
  go([every] {
    Ticker ticker{std::chrono::seconds(every)};
    auto ticks = ticker.c();
    while (ticks.recv()) sendDueLetters(std::chrono::system_clock::now());
  });
}

void sweepEveryHour() {
  go([] {
    auto at = std::chrono::system_clock::now();
    for (;;) {
      sweepLeftovers(at);
      warnOfRoom(diskFree(reposRoot()));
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
  removeLeftPuts();
  mendHalfMade();
  loadIDs();
  listOwners();
  unstickEverywhere();
  go(settleAndTell);
  resumeLetters();
  sendLettersEveryMinute();
  sweepEveryHour();
  auto mux = routes();
  std::string addr = listenAddress();
  auto server = HttpServer::listen(addr, domained(withCORS(mux->handler())), deadlinesFromSettings());
  if (!server) {
    logf("%s", server.error().text().c_str());
    return 1;
  }
  // Only now: whoever reads the line may connect at once.
  printf("torvane running on %s\n", addr.c_str());
  fflush(stdout);
  (*server)->serve();
  return 1;
}

}  // namespace torvane
