#pragma once
// A cloud `torvane` serving ann's place "site" and, beside it, `torvane window` as the desktop app runs it, with a
// home of its own whose ~/Torvane holds ann's account folder and whose service is that cloud.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "e2e/served.h"
#include "e2e/window_start.h"
#include "support/http_client.h"

namespace torvane::testing {

class WindowServed : public ServedSite {
 protected:
  void TearDown() override {
    stopWindow();
    ServedSite::TearDown();
  }

  // The machine's folders and port; call before startWindow.
  void prepareMachine() {
    machine = dir.path() + "/machine";
    home = machine + "/home";
    std::filesystem::create_directories(home + "/Torvane/ann");
    std::filesystem::create_directories(machine + "/repos");
    windowPort = freePort();
  }

  void startWindow(const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> env{{"HOME", home},
                                           {"XDG_CACHE_HOME", home + "/.cache"},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                           {"TORVANE_REPOS_DIR", machine + "/repos"},
                                           {"TORVANE_PORT", std::to_string(windowPort)},
                                           {"TORVANE_SERVICE_URL", "http://127.0.0.1:" + std::to_string(port)}};
    for (const auto& [k, v] : windowEnv) env[k] = v;
    for (const auto& [k, v] : more) env[k] = v;
    window = testing::startWindow(env, machine, asks, answers, frame);
    ASSERT_EQ(window->readLine(20000), "https://127.0.0.1:" + std::to_string(windowPort)) << window->stderrText();
    ASSERT_FALSE(window->readLine(5000).empty());
  }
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
  Answer asThePage(const std::string& method, const std::string& path, const std::string& more = "",
                   const std::string& body = "") {
    return fetch(windowPort, method, path, "Cookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n" + more, body);
  }

  std::string machine, home;
  std::map<std::string, std::string> windowEnv;  // more of the window's environment, set before it starts
  int windowPort = 0;
  int asks = -1, answers = -1, frame = -1;
  std::unique_ptr<Program> window;
};

}  // namespace torvane::testing
