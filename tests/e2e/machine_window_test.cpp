// The machine server as the desktop app runs it: `torvane window` on its port, the service a cloud `torvane` on
// another. The app page's sign-in registers the account folder, its listing is mirrored on disk, and a cold start
// with the service gone still lists it; the service's places come through the proxy, plain and over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/proc/child.h"
#include "e2e/window_served.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

class MachineWindow : public testing::WindowServed {
 protected:
  void SetUp() override {
    WindowServed::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("3a1f9c2e-4b5d-4e6f-8a7b-1c2d3e4f5a6b"));
    testing::spit(site + "/a.md", "hello\n");
    testing::commitAll(site, "first");
    start();
    prepareMachine();
  }

  // The same over TLS, through curl: the status, then the body.
  std::pair<int, std::string> overTLS(const std::string& path, const std::vector<std::string>& headers) {
    testing::TempDir tmp;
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
    return {std::atoi(got->out.c_str()), testing::slurp(tmp.path() + "/body")};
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
};

TEST_F(MachineWindow, TheAppPagesSignInRegistersTheAccountWhoseListingOutlivesTheService) {
  startWindow();
  Answer me = asThePage("GET", "/.me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"ann\""), std::string::npos) << me.body;

  std::vector<std::string> names;
  ASSERT_TRUE(testing::eventually([&] {
    names = listed();
    return std::find(names.begin(), names.end(), "site") != names.end();
  }, std::chrono::seconds(20)))
      << "the account folder lists the service's places once the page signed in";
  std::string house = home + "/Torvane/ann/.zull/house.json";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(house); }, std::chrono::seconds(10)));
  EXPECT_NE(testing::slurp(house).find("\"site\""), std::string::npos);

  // Over TLS the same page gets the same listing.
  auto [status, body] = overTLS("/~/@ann/", {"Cookie: zull=token-ann", "Sec-Fetch-Site: same-origin",
                                             "Accept: application/json"});
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"site\""), std::string::npos) << body;

  // A cold start with the service gone: the kept listing answers.
  stopWindow();
  program->kill();
  program.reset();
  startWindow();
  EXPECT_EQ(asThePage("GET", "/.me").status, 404) << "the service that knows the token is gone";
  ASSERT_TRUE(testing::eventually([&] {
    names = listed();
    return std::find(names.begin(), names.end(), "site") != names.end();
  }, std::chrono::seconds(20)))
      << "the listing kept in the account folder";
}

TEST_F(MachineWindow, TheServicesPlacesComeThroughTheProxyPlainAndOverTLS) {
  startWindow();
  std::string path = "/" + keyOf("ann") + "/" + siteID + "/a.md";
  Answer plain = fetch(windowPort, "GET", path);
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, "hello\n");
  auto [status, body] = overTLS(path, {});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello\n");
  // A host that is not this machine is refused before anything is asked of the service.
  Answer elsewhere = fetch(windowPort, "GET", path, "Host: example.org\r\n");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, "not yours\n");
}

}  // namespace
}  // namespace torvane
