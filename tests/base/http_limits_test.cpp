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
#include "support/background_server.h"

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
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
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

// One answer on a kept-alive connection, or what came before its close; "" after the time.
std::string answerOn(int fd, int timeoutMs) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
  while (got.find("served\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return "";
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  return got;
}

// With every descriptor taken waiting connections are still answered, 503 and closed, not
// left in the queue while accepting fails; with descriptors free again they are served.
TEST(DescriptorLimit, ConnectionsWithNoDescriptorLeftAreAnswered503) {
  auto s = HttpServer::listen("127.0.0.1:0", [](ResponseWriter& w, Request&) { w.write("served\n"); });
  ASSERT_TRUE(s.ok()) << s.error().text();
  (*s)->serveInBackground();
  int port = (*s)->port();
  ASSERT_EQ(testing::fetch(port, "GET", "/").body, "served\n");

  // Made before the table is full, connected after.
  std::vector<int> clients;
  for (int i = 0; i < 4; i++) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(*std::min_element(clients.begin(), clients.end()), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Again after a while: the warm-up's connection lets its descriptor go a little after it answered.
  std::vector<int> taken;
  for (int round = 0; round < 2; round++) {
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(f);
    std::this_thread::sleep_for(milliseconds(200));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first may still find the descriptor the waiting accept took for itself; it keeps
  // it, being kept alive.
  std::vector<std::string> answers;
  for (int fd : clients) {
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char req[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
      ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
      got = answerOn(fd, 3000);
    }
    answers.push_back(got);
  }
  for (int f : taken) ::close(f);
  for (int fd : clients) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GT(taken.size(), 0u);
  for (size_t i = 1; i < answers.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].substr(0, 12), "HTTP/1.1 503") << answers[i];
    EXPECT_NE(answers[i].find("\r\nConnection: close\r\n"), std::string::npos) << answers[i];
  }
  EXPECT_TRUE(answers[0].substr(0, 12) == "HTTP/1.1 503" || answers[0].substr(0, 12) == "HTTP/1.1 200") << answers[0];
  EXPECT_EQ(testing::fetch(port, "GET", "/").body, "served\n");
  (*s)->close();
}

}  // namespace
}  // namespace torvane
