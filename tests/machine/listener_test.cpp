#include "machine/listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/task.h"
#include "keeper/machine.h"
#include "support/background_server.h"
#include "support/http_client.h"
#include "support/other_user.h"
#include "support/tls_client.h"

namespace torvane {
namespace {

// The certificate is made once, whoever asks first, and every task that asks at the same time gets that one.
TEST(MachineListener, OneCertificateForTheWholeProcess) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < seen.size(); i++) askers.emplace_back([&seen, i] { seen[i] = machineCert().der; });
  for (auto& t : askers) t.join();
  ASSERT_FALSE(seen[0].empty());
  for (const auto& der : seen) EXPECT_EQ(der, seen[0]);
  EXPECT_EQ(machinePin(), publicKeyPin(machineCert().der));
  EXPECT_EQ(machinePin().size(), 44u);
  EXPECT_EQ(machinePin(), machinePin());
  ASSERT_NE(eitherTLS(), nullptr);
  EXPECT_EQ(eitherTLS(), eitherTLS());
}

// Waking sets the flag before any task runs, and starts each task on its own: one that never ends holds up
// none of the others.
TEST(MachineListener, WakeSetsTheFlagAndStartsEachTask) {
  Signal never, first, second;
  auto awakeInTask = std::make_shared<std::atomic<bool>>(false);
  wake({[never] { never.wait(); },
        [first, awakeInTask] {
          *awakeInTask = machineAwake();
          first.close();
        },
        [second] { second.close(); }});
  EXPECT_TRUE(machineAwake());
  EXPECT_TRUE(first.waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(second.waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(*awakeInTask);
  never.close();
}

// The machine port serves its own user's connections, plain and over TLS, and closes any other user's as it is
// accepted: nothing of it is read, no handler runs, and not a byte goes back.
class OwnPort : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = listenOwn(
        "127.0.0.1:0",
        [served = served](ResponseWriter& w, Request& r) {
          (*served)++;
          w.write(std::string(r.tls ? "tls " : "plain ") + r.path);
        },
        Deadlines());
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
  }
  void TearDown() override {
    if (server) server->close();
  }
  // Ours, served as ever: a plain kept-alive connection and a TLS one.
  void expectOursServed() {
    testing::Conn c(port);
    for (const char* path : {"/a", "/b"}) {
      ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      testing::Answer a;
      ASSERT_TRUE(c.read(a));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, std::string("plain ") + path);
    }
    testing::TlsClient t(port);
    ASSERT_TRUE(t.shook());
    ASSERT_TRUE(t.send("GET /c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    testing::Answer a;
    ASSERT_TRUE(t.read(a));
    EXPECT_EQ(a.body, "tls /c");
  }
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(OwnPort, ItsOwnUsersConnectionsAreServed) {
  expectOursServed();
  EXPECT_EQ(*served, 3);
}

TEST_F(OwnPort, AnotherUsersConnectionGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a caller of another user needs root to be made";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a plain request", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a plain request with a body", "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"},
      {"the start of a TLS handshake", std::string("\x16\x03\x01\x00\x05hello", 10)},
  };
  for (const auto& c : cases) {
    bool closed = false;
    EXPECT_EQ(testing::askAsNobody(port, c.bytes, closed), "") << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  {
    UniqueFd fd = testing::dialAsNobody(port);
    ASSERT_TRUE(fd);
    testing::TlsClient t(testing::TlsClient::Adopt{fd.release()});
    EXPECT_FALSE(t.shook()) << "no TLS session for nobody";
  }
  EXPECT_EQ(*served, 0);
  // The port carries on for its own user.
  expectOursServed();
  EXPECT_EQ(*served, 3);
}

}  // namespace
}  // namespace torvane
