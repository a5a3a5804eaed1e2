// The machine server as the desktop app runs it: `torvane window` on its port, the service a cloud `torvane` on
// another. The app page's sign-in registers the account folder, its listing is mirrored on disk, and a cold start
// with the service gone still lists it; the service's places come through the proxy, plain and over TLS; another
// user of the computer gets nothing from the port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/machine_window.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/other_user.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;
using testing::MachineWindow;

// The place's a.md as the machine port gives it, plain and over TLS.
void expectHello(const Answer& plain, const std::pair<int, std::string>& overTLS) {
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, "hello\n");
  EXPECT_EQ(overTLS.first, 200);
  EXPECT_EQ(overTLS.second, "hello\n");
}

TEST_F(MachineWindow, TheAppPagesSignInRegistersTheAccountWhoseListingOutlivesTheService) {
  startWindow();
  Answer me = asThePage("GET", "/.me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"ann\""), std::string::npos) << me.body;

  std::vector<std::string> names;
  ASSERT_TRUE(testing::eventually(
      [&] {
        names = listed();
        return std::find(names.begin(), names.end(), "site") != names.end();
      },
      std::chrono::seconds(20)))
      << "the account folder lists the service's places once the page signed in";
  std::string house = home + "/Torvane/ann/.zull/house.json";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(house); }, std::chrono::seconds(10)));
  EXPECT_NE(testing::slurp(house).find("\"site\""), std::string::npos);

  // Over TLS the same page gets the same listing.
  auto [status, body] =
      overTLS("/~/@ann/", {"Cookie: zull=token-ann", "Sec-Fetch-Site: same-origin", "Accept: application/json"});
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"site\""), std::string::npos) << body;

  // A cold start with the service gone: the kept listing answers.
  stopWindow();
  program->kill();
  program.reset();
  startWindow();
  EXPECT_EQ(asThePage("GET", "/.me").status, 404) << "the service that knows the token is gone";
  ASSERT_TRUE(testing::eventually(
      [&] {
        names = listed();
        return std::find(names.begin(), names.end(), "site") != names.end();
      },
      std::chrono::seconds(20)))
      << "the listing kept in the account folder";
}

TEST_F(MachineWindow, TheServicesPlacesComeThroughTheProxyPlainAndOverTLS) {
  startWindow();
  std::string path = "/" + keyOf("ann") + "/" + siteID + "/a.md";
  expectHello(fetch(windowPort, "GET", path), overTLS(path, {}));
  // A host that is not this machine is refused before anything is asked of the service.
  Answer elsewhere = fetch(windowPort, "GET", path, "Host: example.org\r\n");
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, "not yours\n");
}

// Every user of the computer reaches loopback: one that is not the person gets not a byte, asking as the page
// would or as the command line does, plain or over TLS, while the person's own connections are served.
TEST_F(MachineWindow, AnotherUserOfTheComputerGetsNothingFromThePort) {
  if (geteuid() != 0) GTEST_SKIP() << "a caller of another user needs root to be made";
  startWindow();
  std::string path = "/" + keyOf("ann") + "/" + siteID + "/a.md";
  const std::string asks[] = {
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /.me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n\r\n",
  };
  for (const auto& ask : asks) {
    bool closed = false;
    EXPECT_EQ(testing::askAsNobody(windowPort, ask, closed), "") << ask;
    EXPECT_TRUE(closed) << ask;
  }
  UniqueFd fd = testing::dialAsNobody(windowPort);
  ASSERT_TRUE(fd);
  testing::TlsClient tls(testing::TlsClient::Adopt{fd.release()});
  EXPECT_FALSE(tls.shook()) << "no TLS session for another user";

  expectHello(fetch(windowPort, "GET", path), overTLS(path, {}));
}

}  // namespace
}  // namespace torvane
