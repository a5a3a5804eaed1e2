#include "places/entry.h"

#include "machine/keeper.h"
#include "protocol/folders.h"
#include "protocol/router.h"

#include <sys/statvfs.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts/digests.h"
#include "accounts/people.h"
#include "accounts/signin.h"
#include "accounts/tokens.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/task/task.h"
#include "front/src.h"
#include "places/account_index.h"
#include "places/git_files.h"
#include "places/account_store.h"
#include "places/dot_rules.h"
#include "protocol/address.h"
#include "places/git_runner.h"
#include "places/place_repos.h"
#include "protocol/names.h"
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
  makeSigninTables();
  makeMachineReadKey();
  makeDotRules(aFace, aLight);
  makeClient();
  makePageGuard();
  // The keeper's tree events carry the changed folders' listings as the folder answers give them.
  setStirPayload([](Store& store, const std::vector<std::string>& paths) {
    return nlohmann::json(stirPayload(store, paths));
  });
  makeNameTables();
  return loadLatinLetters();
}

std::string listenAddress() { return setting("TORVANE_ADDR", ":3000"); }

namespace {

// Every account's token and e-mail address into the indexes; a token or address
// found twice keeps the later account in name order.
void loadAccounts() {
  eachAccount([](const std::string& name) {
    std::string token = fileText(accountFile(name));
    if (!token.empty()) {
      std::unique_lock<std::shared_mutex> lock(tokenIndex().mu);
      tokenIndex().byToken[token] = name;
    }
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
  auto server = HttpServer::listen(addr, domained(withCORS(mux->handler())));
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
