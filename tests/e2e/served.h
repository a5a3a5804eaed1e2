#pragma once
// The real program serving a repositories root that the test made through the stores.
#include <unistd.h>

#include <filesystem>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/tokens.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane::testing {

class Served : public PlaceFixture {
 protected:
  // Starts the program on a free port, or again on the given one; it reads the file key the fixture signs keys with.
  void start(int again = 0) {
    spit(dir.path() + "/data/secret", std::string(32, 'k'));
    port = again ? again : freePort();
    launch();
  }
  // Kills the program and starts it again on the same port, over the same folders.
  void restart() {
    program->kill();
    program.reset();
    launch();
  }
  void launch() {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env{
        {"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}};
    env.insert(extraEnv.begin(), extraEnv.end());
    program = std::make_unique<Program>(kBinary(), std::vector<std::string>{}, env, dir.path());
    ASSERT_EQ(program->readLine(20000), "torvane running on " + addr) << program->stderrText();
    for (int i = 0; i < 100 && fetch(port, "GET", "/api/nothing").status == 0; i++) usleep(50000);
  }
  // Ann's place "site", open to everyone, and her private "diary"; site is set to the site's folder.
  void openSiteAndDiary(const std::string& siteID, const std::string& diaryID, std::string& site) {
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("site", siteID));
    ASSERT_FALSE(ann.makePlace("diary", diaryID));
    made.push_back(siteID);
    made.push_back(diaryID);
    share("ann", "site", "* view");
    site = placeDir("ann", "site");
  }
  // A key token for the person, as the web app carries in every place URL.
  std::string keyOf(const std::string& person) { return wordKey(person, ""); }

  int port = 0;
  std::unique_ptr<Program> program;
  std::map<std::string, std::string> extraEnv;  // more of the program's environment, set before start
};

// Ann's place "site", served: what most tests of a place's road stand on. A test's SetUp makes it with
// makeSite, puts its files in `site`, then starts the program.
class ServedSite : public Served {
 protected:
  void makeSite(const std::string& id) {
    siteID = id;
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("site", siteID));
    made.push_back(siteID);
    site = placeDir("ann", "site");
    key = keyOf("ann");
  }

  std::string at(const std::string& rest) { return "/" + key + "/" + siteID + "/" + rest; }

  // Waits until the keeper committed past the given head and left nothing uncommitted; the new head.
  std::string committedAfter(const std::string& head) {
    for (int i = 0; i < 200; i++) {
      std::string now = gitAt(site, {"rev-parse", "--verify", "-q", "HEAD"}).first;
      if (!now.empty() && now != head && gitAt(site, {"status", "--porcelain"}).first.empty()) return now;
      usleep(50000);
    }
    ADD_FAILURE() << "no commit after " << head;
    return head;
  }
  bool committed(const std::string& path) { return !gitAt(site, {"log", "--format=%H", "--", path}).first.empty(); }

  std::string siteID, site, key;
};

// The temporaries of puts anywhere below the folder, git folders and backstage included.
inline std::vector<std::string> putTemporaries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(".zull-put-", 0) == 0) out.push_back(it->path().string());
  return out;
}

}  // namespace torvane::testing
