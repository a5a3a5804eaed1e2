#pragma once
// The real program serving a repositories root that the test made through the stores.
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/tokens.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane::testing {

class Served : public PlaceFixture {
 protected:
  // Starts the program on a free port; it reads the file key the fixture signs keys with.
  void start() {
    spit(dir.path() + "/data/secret", std::string(32, 'k'));
    port = freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env{
        {"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}};
    env.insert(extraEnv.begin(), extraEnv.end());
    program = std::make_unique<Program>(kBinary(), std::vector<std::string>{}, env, dir.path());
    ASSERT_EQ(program->readLine(20000), "torvane running on " + addr) << program->stderrText();
    for (int i = 0; i < 100 && fetch(port, "GET", "/api/nothing").status == 0; i++) usleep(50000);
  }
  // A key token for the person, as the web app carries in every place URL.
  std::string keyOf(const std::string& person) { return wordKey(person, ""); }

  int port = 0;
  std::unique_ptr<Program> program;
  std::map<std::string, std::string> extraEnv;  // more of the program's environment, set before start
};

}  // namespace torvane::testing
