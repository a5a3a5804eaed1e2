// The threads that serve connections: idle connections wait without a thread each, a handler that blocks holds
// only its own thread, the pool shrinks back when the crowd is gone, and no readiness is lost under load.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
using testing::raiseOwnLimit;
using Clock = std::chrono::steady_clock;

int threadsNow() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

std::unique_ptr<HttpServer> startServer(Handler h, Deadlines d = Deadlines()) {
  auto s = HttpServer::listen("127.0.0.1:0", std::move(h), d);
  if (!s.ok()) return nullptr;
  (*s)->serveInBackground();
  return std::move(*s);
}

const char kGet[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Two thousand kept-alive connections between requests cost no thread each, and the idle deadline still cuts
// them where they wait.
TEST(ServingThreads, IdleConnectionsWaitWithoutAThreadEach) {
  const int n = 2000;
  if (!raiseOwnLimit(2 * n + 512)) GTEST_SKIP() << "the hard descriptor limit is below " << 2 * n + 512;
  Deadlines d;
  d.idle = milliseconds(4000);
  auto server = startServer([](ResponseWriter& w, Request&) { w.write("served\n"); }, d);
  ASSERT_TRUE(server);
  int port = server->port();
  ASSERT_EQ(testing::fetch(port, "GET", "/").body, "served\n");
  int before = threadsNow();

  auto start = Clock::now();
  std::vector<std::unique_ptr<Conn>> crowd;
  for (int i = 0; i < n; i++) {
    auto c = std::make_unique<Conn>(port);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->send(kGet));
    Answer a;
    ASSERT_TRUE(c->read(a, false, 5000));
    ASSERT_EQ(a.body, "served\n");
    crowd.push_back(std::move(c));
  }
  auto gathered = Clock::now();
  ASSERT_LT(gathered - start, milliseconds(3000)) << "the crowd took too long to gather for the deadline to be seen";
  int during = threadsNow();
  EXPECT_LT(during - before, 64) << before << " threads before the crowd, " << during << " beside it";

  // The last to come is not cut early; every one is cut by its idle deadline.
  EXPECT_FALSE(crowd.back()->closedWithin(
      int(d.idle.count()) * 7 / 10 - int(std::chrono::duration_cast<milliseconds>(Clock::now() - gathered).count())));
  int closed = 0;
  for (auto& c : crowd) closed += c->closedWithin(int(d.idle.count()) + 3000);
  EXPECT_EQ(closed, n);
  EXPECT_EQ(testing::fetch(port, "GET", "/").body, "served\n");
  server->close();
}

// A handler that blocks holds only its thread: other connections, kept alive or new, are served beside many
// blocked ones; once they are released and gone, the threads they held end.
TEST(ServingThreads, BlockedHandlersHoldOnlyTheirOwnThreads) {
  const int blocked = 40;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  std::atomic<int> inside{0};
  auto server = startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      inside++;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    w.write("served\n");
  });
  ASSERT_TRUE(server);
  int port = server->port();
  Conn kept(port);
  Answer a;
  ASSERT_TRUE(kept.send(kGet));
  ASSERT_TRUE(kept.read(a));
  int before = threadsNow();

  std::vector<std::unique_ptr<Conn>> stuck;
  for (int i = 0; i < blocked; i++) {
    stuck.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(stuck.back()->send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (int i = 0; i < 100 && inside < blocked; i++) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(inside.load(), blocked) << "every blocked handler runs at once";

  auto asked = Clock::now();
  ASSERT_TRUE(kept.send(kGet));
  ASSERT_TRUE(kept.read(a, false, 2000));
  EXPECT_EQ(a.body, "served\n");
  EXPECT_EQ(testing::fetch(port, "GET", "/").body, "served\n");
  EXPECT_LT(Clock::now() - asked, milliseconds(2000));
  EXPECT_GE(threadsNow() - before, blocked);

  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& c : stuck) {
    ASSERT_TRUE(c->read(a, false, 5000));
    EXPECT_EQ(a.body, "served\n");
  }
  stuck.clear();
  kept.close();
  int now = threadsNow();
  for (int i = 0; i < 150 && now > before + 2; i++) {
    std::this_thread::sleep_for(milliseconds(100));
    now = threadsNow();
  }
  EXPECT_LE(now, before + 2) << "the threads of the released handlers did not end";
  server->close();
}

// Many clients at once, each asking on its own kept-alive connection, now and then two requests in one send: every
// answer comes, none is lost between a connection being armed and said to wait.
TEST(ServingThreads, NoAnswerIsLostUnderLoad) {
  auto server = startServer([](ResponseWriter& w, Request& r) { w.write(r.path); });
  ASSERT_TRUE(server);
  int port = server->port();
  const int clients = 32, rounds = 300;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; t++)
    ts.emplace_back([&, t] {
      Conn c(port);
      for (int i = 0; i < rounds; i++) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        std::string one = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        bool two = i % 7 == 0;
        if (!c.send(two ? one + one : one)) return;
        for (int k = 0; k < (two ? 2 : 1); k++) {
          Answer a;
          if (!c.read(a, false, 5000)) return;
          if (a.body != path) wrong++;
          answered++;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered.load(), clients * (rounds + (rounds + 6) / 7));
  EXPECT_EQ(wrong.load(), 0);
  server->close();
}

}  // namespace
}  // namespace torvane
