#pragma once
// `torvane window` beside a cloud `torvane`: the cloud holds ann's place "site" with one commit, and the machine
// has its own HOME with the account folder ~/Torvane/ann, its own repositories root and port. The app page signs
// in with its cookie from its own origin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/proc/child.h"
#include "e2e/served.h"
#include "e2e/window_start.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace torvane::testing {

class MachineWindow : public ServedSite {
 protected:
  void SetUp() override {
    ServedSite::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("3a1f9c2e-4b5d-4e6f-8a7b-1c2d3e4f5a6b"));
    spit(site + "/a.md", "hello\n");
    commitAll(site, "first");
    start();
    machine = dir.path() + "/machine";
    home = machine + "/home";
    std::filesystem::create_directories(home + "/Torvane/ann");
    std::filesystem::create_directories(machine + "/repos");
    windowPort = freePort();
  }
  void TearDown() override {
    stopWindow();
    ServedSite::TearDown();
  }

  void startWindow() {
    std::map<std::string, std::string> env{{"HOME", home},
                                           {"XDG_CACHE_HOME", home + "/.cache"},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                           {"TORVANE_REPOS_DIR", machine + "/repos"},
                                           {"TORVANE_PORT", std::to_string(windowPort)},
                                           {"TORVANE_SERVICE_URL", "http://127.0.0.1:" + std::to_string(port)}};
    env.insert(windowEnv.begin(), windowEnv.end());
    window = testing::startWindow(env, machine, asks, answers, frame);
    ASSERT_EQ(window->readLine(20000), "https://127.0.0.1:" + std::to_string(windowPort)) << window->stderrText();
    ASSERT_FALSE(window->readLine(5000).empty());
  }
  // Ends the machine server with SIGKILL, wherever it is.
  void killWindow() {
    if (window) window->kill();
    window.reset();
    for (int* fd : {&asks, &answers, &frame}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  // What the machine server has logged since it last started.
  std::string windowLog() { return slurp(home + "/.cache/zull/window.log"); }
  void stopWindow() {
    if (answers >= 0) close(answers);
    answers = -1;
    if (window) {
      EXPECT_EQ(window->wait(20000), 0);
    }
    window.reset();
    for (int* fd : {&asks, &frame}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // What the app page sends: its sign-in cookie, from its own origin.
  Answer asThePage(const std::string& method, const std::string& path, const std::string& more = "") {
    return fetch(windowPort, method, path, "Cookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n" + more);
  }
  // The same over TLS, through curl: the status, then the body.
  std::pair<int, std::string> overTLS(const std::string& path, const std::vector<std::string>& headers) {
    TempDir tmp;
    ChildSpec job;
    job.program = "curl";
    job.args = {"-s", "-k", "--max-time", "10", "-o", tmp.path() + "/body", "-w", "%{http_code}"};
    for (const auto& h : headers) {
      job.args.push_back("-H");
      job.args.push_back(h);
    }
    job.args.push_back("https://127.0.0.1:" + std::to_string(windowPort) + path);
    job.env = processEnv();
    job.limit = std::chrono::seconds(30);
    auto got = runChild(job);
    if (!got) return {0, ""};
    return {std::atoi(got->out.c_str()), slurp(tmp.path() + "/body")};
  }

  // The names of the account folder's rows, as the app lists them.
  std::vector<std::string> listed() {
    Answer a = asThePage("GET", "/~/@ann/", "Accept: application/json\r\n");
    std::vector<std::string> names;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (a.status != 200 || !j.is_object() || !j.contains("rows")) return names;
    for (const auto& row : j["rows"]) names.push_back(row.value("name", ""));
    return names;
  }

  std::string machine, home;
  int windowPort = 0;
  int asks = -1, answers = -1, frame = -1;
  std::unique_ptr<Program> window;
  std::map<std::string, std::string> windowEnv;  // more of the machine server's environment
};

}  // namespace torvane::testing
