#pragma once
// The machine side in the test process against a real cloud program on a loopback port: the cloud holds ann's
// place "site" with one commit, and the machine's folders live under a temporary HOME.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/http/server.h"
#include "e2e/served.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/bring.h"
#include "machine/local_accounts.h"
#include "machine/local_place.h"
#include "machine/relays.h"
#include "protocol/address.h"
#include "protocol/router.h"
#include "support/git.h"
#include "support/tables.h"

namespace torvane::testing {

class MachineServed : public ServedSite {
 protected:
  void SetUp() override {
    ServedSite::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("5b0c9a8e-1f2d-4e3c-9a7b-6c5d4e3f2a1b"));
    spit(site + "/a.md", "hello\n");
    commitAll(site, "first");
    start();
    startMachine();
  }
  void TearDown() override {
    if (program) program->kill();
    for (const char* v : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TORVANE_SERVICE_URL"})
      unsetenv(v);
    ServedSite::TearDown();
  }
  // The machine's half: its own HOME, the service on the cloud's port, and tables that know no cloud place.
  void startMachine() {
    home = dir.path() + "/machine-home";
    ::mkdir(home.c_str(), 0755);
    ::mkdir((dir.path() + "/machine-repos").c_str(), 0755);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("TORVANE_SERVICE_URL", service().c_str(), 1);
    ASSERT_TRUE(startTables(dir.path() + "/machine-repos"));
    // The places made for the cloud are the cloud's: the machine's index knows none of them.
    for (const auto& id : made) idDel(id);
    startLocalSide();
  }
  std::string service() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A checkout of ann/site made by git itself, its remote "torvane" pointing at the cloud.
  std::string checkout(const std::string& where, const std::string& id = "") {
    std::string url = "http://ann:token-ann@127.0.0.1:" + std::to_string(port) + "/ann/site.git";
    git(dir.path(), {"clone", "-q", url, where});
    git(where, {"remote", "rename", "origin", "torvane"});
    git(where, {"remote", "set-url", "torvane", service() + "/ann/site.git"});
    if (!id.empty()) git(where, {"config", "torvane.id", id});
    return where;
  }

  // Git on the machine signs in to the service as the credential helper will (with the token, for it alone), and
  // commits as the user it runs for.
  void gitSignsIn(const std::string& token) {
    spit(home + "/.gitconfig", "[http \"" + service() + "/\"]\n\textraHeader = Authorization: " + token +
                                   "\n[user]\n\tname = Ann\n\temail = ann@mail.example.org\n");
  }

  std::string home;
};

// The relay of the key's stream run in the test process, without a session, until it is stopped.
class TestRelay {
 public:
  TestRelay(const std::string& key, const std::string& folder) {
    go([ctx = ctx_, key, folder, ended = ended_] {
      relayCloudStream(ctx, key, "", folder);
      ended.close();
    });
  }
  ~TestRelay() { ctx_.cancel(); }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;
  // Cancels it; whether it ended in time.
  bool stop() {
    ctx_.cancel();
    return ended_.waitUntil(Clock::now() + std::chrono::seconds(10));
  }

 private:
  Context ctx_ = Context::withCancel(Context::background());
  Signal ended_;
};

// The machine's place route, alone: a local folder's id is served from the folder.
inline void serveLocal(ResponseWriter& w, Request& r) {
  PlaceParts parts = placeParts(r.path);
  std::string root = parts.ok ? rootOf(parts.who) : "";
  if (root.empty()) return httpError(w, "404 page not found", 404);
  r.pathValues["key"] = parts.key;
  servePlace(w, r, localPlaceAt(root, parts.who), parts.rest);
}

// Signed in as ann, her account folder registered with "site" brought into it, and the place route served from a
// test server on its own port.
class LocalServed : public MachineServed {
 protected:
  void SetUp() override {
    MachineServed::SetUp();
    signIn("token-ann");
    gitSignsIn("token-ann");
    auto made = addLocalAccount("ann", "token-ann");
    ASSERT_TRUE(made.ok());
    ann = *made;
    ASSERT_FALSE(bringPlace(ann, "site"));
    folder = ann->root + "/site";
    ASSERT_EQ(localID(folder), siteID);
    auto s = HttpServer::listen("127.0.0.1:0", serveLocal);
    ASSERT_TRUE(s.ok());
    machine = std::move(*s);
    machine->serveInBackground();
    local = machine->port();
  }
  void TearDown() override {
    if (machine) machine->close();
    MachineServed::TearDown();
  }
  std::string here(const std::string& rest) { return "/~/" + siteID + "/" + rest; }
  std::string cloud(const std::string& rest) { return "/" + keyOf("ann") + "/" + siteID + "/" + rest; }

  std::shared_ptr<LocalAccount> ann;
  std::string folder;
  std::unique_ptr<HttpServer> machine;
  int local = 0;
};

}  // namespace torvane::testing
