#pragma once
// A cloud `torvane` serving ann's places and `torvane window` beside it as the desktop app runs it: its own HOME
// with ann's account folder, its repositories, the machine port, and the service on the cloud's port.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
#include "support/sse_client.h"

namespace torvane::testing {

class WindowServed : public ServedSite {
 protected:
  void TearDown() override {
    stopWindow();
    ServedSite::TearDown();
  }

  // Ann's place "site" of the id, holding a.md and the files given, on the cloud started; then the machine's
  // folders.
  void serveSiteAndMachine(const std::string& id, const std::map<std::string, std::string>& files = {}) {
    ASSERT_NO_FATAL_FAILURE(makeSite(id));
    spit(site + "/a.md", "hello\n");
    for (const auto& [name, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(site + "/" + name).parent_path());
      spit(site + "/" + name, text);
    }
    commitAll(site, "first");
    ASSERT_NO_FATAL_FAILURE(start());
    prepareMachine();
  }
  // The machine's folders, once the cloud runs.
  void prepareMachine() {
    machine = dir.path() + "/machine";
    home = machine + "/home";
    std::filesystem::create_directories(home + "/Torvane/ann");
    std::filesystem::create_directories(machine + "/repos");
    windowPort = freePort();
  }
  std::string service() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::map<std::string, std::string> windowEnv() const {
    std::map<std::string, std::string> env{{"HOME", home},
                                           {"XDG_CACHE_HOME", home + "/.cache"},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                           {"TORVANE_REPOS_DIR", machine + "/repos"},
                                           {"TORVANE_PORT", std::to_string(windowPort)},
                                           {"TORVANE_SERVICE_URL", service()}};
    for (const auto& [k, v] : extraWindowEnv) env[k] = v;
    return env;
  }

  void startWindow(const std::map<std::string, std::string>& more = {}) {
    auto env = windowEnv();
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

  // What the app page sends: its sign-in cookie, from its own origin.
  Answer asThePage(const std::string& method, const std::string& path, const std::string& more = "",
                   const std::string& body = "") {
    return fetch(windowPort, method, path, "Cookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n" + more, body);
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

  // Reads the stream until a record passes the test; false when none came in time.
  static bool awaitRecord(SseClient& s, const std::function<bool(const nlohmann::json&)>& test,
                          std::chrono::seconds within, std::vector<nlohmann::json>* seen = nullptr) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until && !s.ended()) {
      std::string rec = s.next(1000);
      if (rec.empty() || rec[0] != '{') continue;
      auto j = nlohmann::json::parse(rec, nullptr, false);
      if (!j.is_object()) continue;
      if (seen) seen->push_back(j);
      if (test(j)) return true;
    }
    return false;
  }

  // Makes the chat on the cloud, naming it anew until the machine's reader of ann's account hears of it: then the
  // account's relay is open and what is written in the chat on the cloud reaches the machine.
  bool chatRelayed(const std::string& chat) {
    SseClient account(windowPort, "/~/@ann/", "Cookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n");
    if (!account.ok()) return false;
    auto told = [&](const nlohmann::json& j) { return j.value("type", "") == "chat" && j.value("chat", "") == chat; };
    for (int i = 0; i < 20; i++) {
      std::string meta = R"({"name":"plans )" + std::to_string(i) + R"("})";
      if (fetch(port, "PUT", at(".chats/" + chat + "/chat.json"), "Authorization: token-ann\r\n", meta).status >= 300)
        return false;
      if (awaitRecord(account, told, std::chrono::seconds(1))) return true;
    }
    return false;
  }

  std::string machine, home;
  int windowPort = 0;
  int asks = -1, answers = -1, frame = -1;
  std::unique_ptr<Program> window;
  std::map<std::string, std::string> extraWindowEnv;  // more of the window's environment, set before startWindow
};

}  // namespace torvane::testing
