// The server's limits: deadlines for clients that stand still, as its settings give them
// and as a handler sees them, and connections that come when no descriptor is left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "support/http_client.h"

namespace torvane {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::Conn;

TEST(Deadlines, ComeFromTheSettingsInSeconds) {
  Deadlines fallback;
  EXPECT_EQ(fallback.header, milliseconds(30000));
  EXPECT_EQ(fallback.idle, milliseconds(120000));
  EXPECT_EQ(fallback.body, milliseconds(60000));
  struct {
    const char* text;
    milliseconds want;
  } cases[] = {
      {"1.5", milliseconds(1500)}, {"2", milliseconds(2000)}, {"0.0001", milliseconds(1)},
      {"", fallback.header},       {"0", fallback.header},    {"-3", fallback.header},
      {"3s", fallback.header},     {"inf", fallback.header},  {"nan", fallback.header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    setenv("TORVANE_HEADER_TIMEOUT", c.text, 1);
    setenv("TORVANE_IDLE_TIMEOUT", "7", 1);
    setenv("TORVANE_BODY_TIMEOUT", "0.25", 1);
    Deadlines d = deadlinesFromSettings();
    EXPECT_EQ(d.header, c.want);
    EXPECT_EQ(d.idle, milliseconds(7000));
    EXPECT_EQ(d.body, milliseconds(250));
  }
  unsetenv("TORVANE_HEADER_TIMEOUT");
  unsetenv("TORVANE_IDLE_TIMEOUT");
  unsetenv("TORVANE_BODY_TIMEOUT");
  EXPECT_EQ(deadlinesFromSettings().idle, fallback.idle);
}

class DeadlineServer : public ::testing::Test {
 protected:
  void start(Handler h) {
    Deadlines d;
    d.header = milliseconds(300);
    d.idle = milliseconds(600);
    d.body = milliseconds(400);
    auto s = HttpServer::listen("127.0.0.1:0", std::move(h), d);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
    server->serveInBackground();
    port = server->port();
  }
  void TearDown() override {
    if (server) server->close();
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// A body that stops is a failed read for the handler, which may still answer; a slow
// answer is written whole, however long it takes.
TEST_F(DeadlineServer, AStoppedBodyFailsTheReadAndASlowAnswerIsNotCut) {
  std::mutex mu;
  std::string seen;  // guarded by mu
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      for (int i = 0; i < 4; i++) {
        w.write("part\n");
        w.flush();
        std::this_thread::sleep_for(milliseconds(300));
      }
      return;
    }
    char b[64];
    std::string got;
    for (;;) {
      auto n = r.body->read(b, sizeof b);
      if (!n) {
        std::lock_guard<std::mutex> lock(mu);
        seen = got + " | " + n.error().text();
        break;
      }
      if (*n == 0) break;
      got.append(b, *n);
    }
    w.writeHeader(400);
    w.write("stopped\n");
  });
  Conn c(port);
  ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  Answer a;
  ASSERT_TRUE(c.read(a, false, 3000));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.header("connection"), "close");
  EXPECT_TRUE(c.closedWithin(2000));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.substr(0, 6), "abc | ") << seen;
  }

  Conn slow(port);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(slow.read(a, false, 5000));
  EXPECT_EQ(a.body, "part\npart\npart\npart\n");
}

}  // namespace
}  // namespace torvane
