// Slow, idle and crowding clients against the real program: a deadline cuts only a
// connection that stopped moving, and a crowd of idle connections never locks others out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/tokens.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::Conn;
using testing::raiseOwnLimit;
using testing::fetch;
using testing::Program;
using Ms = std::chrono::milliseconds;

// Short deadlines, each different, so a test sees which one cut.
constexpr int kHeaderMs = 1000, kBodyMs = 2000, kIdleMs = 3000;
// How late a cut may come on a machine busy with other tests.
constexpr int kSlackMs = 2500;

const std::map<std::string, std::string> kShortDeadlines{
    {"TORVANE_HEADER_TIMEOUT", "1"}, {"TORVANE_BODY_TIMEOUT", "2"}, {"TORVANE_IDLE_TIMEOUT", "3"}};

int64_t msSince(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t).count(); }

// The program on a free port with the extra settings; its descriptor limit is the soft
// one given (0 keeps the test's own).
std::unique_ptr<Program> startProgram(const std::string& root, int& port,
                                      const std::map<std::string, std::string>& extra, rlim_t softFiles = 0) {
  port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env{
      {"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", root + "/repos"}, {"HOME", root}};
  env.insert(extra.begin(), extra.end());
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  if (softFiles) {
    rlimit child = mine;
    child.rlim_cur = softFiles;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &child), 0);
  }
  auto p = std::make_unique<Program>(testing::kBinary(), std::vector<std::string>{}, env, root);
  if (softFiles) setrlimit(RLIMIT_NOFILE, &mine);
  EXPECT_EQ(p->readLine(20000), "torvane running on " + addr) << p->stderrText();
  return p;
}

// Reads until the server closes or the time is up, sending the trickle one byte every
// 200 ms meanwhile. When it closed (ms after the start) or -1, and every byte read.
struct Ending {
  int64_t closedAfterMs = -1;
  std::string bytes;
};
Ending waitForClose(Conn& c, int limitMs, const std::string& trickle = "") {
  Ending e;
  auto start = Clock::now();
  size_t sent = 0;
  auto nextByte = start;
  while (msSince(start) < limitMs) {
    if (sent < trickle.size() && Clock::now() >= nextByte) {
      ::send(c.fd(), trickle.data() + sent, 1, MSG_NOSIGNAL);
      sent++;
      nextByte += Ms(200);
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char b[4096];
    ssize_t n = ::recv(c.fd(), b, sizeof b, 0);
    if (n <= 0) {
      e.closedAfterMs = msSince(start);
      return e;
    }
    e.bytes.append(b, size_t(n));
  }
  return e;
}

// What a crowd connection shows: "open" while nothing came back, else what came first.
std::string stateOf(Conn& c) {
  std::string got = c.readSome(0);
  if (!got.empty()) return got.substr(0, 12);
  return c.closedWithin(0) ? "closed" : "open";
}

class SlowClients : public testing::PlaceFixture {
 protected:
  void start(const std::map<std::string, std::string>& extra = kShortDeadlines) {
    testing::spit(dir.path() + "/data/secret", std::string(32, 'k'));
    program = startProgram(dir.path(), port, extra);
  }
  int port = 0;
  std::unique_ptr<Program> program;
};

// A connection that stopped moving is cut by the deadline of where it stopped, and not
// before: headers have a deadline of their own even while their bytes trickle in, a kept-alive
// connection may idle longer than that, and a body may wait its own deadline for each byte.
TEST_F(SlowClients, EachDeadlineCutsWhatStoppedThere) {
  start();
  const std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string bodyHead =
      "POST /api/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string name, sent, trickle;
    int deadlineMs;
    std::string answered;  // how what came back begins
  } cases[] = {
      {"nothing sent", "", "", kHeaderMs, ""},
      {"half a request's headers", half, "", kHeaderMs, "HTTP/1.1 408"},
      {"headers trickling in", half, std::string(40, 'x'), kHeaderMs, "HTTP/1.1 408"},
      {"kept alive after an answer", "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n", "", kIdleMs, "HTTP/1.1 404"},
      {"a body that stopped", bodyHead + "{\"email\":", "", kBodyMs, ""},
  };
  // All at once: the cuts must not wait on each other.
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& c : cases) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->ok());
    if (!c.sent.empty()) {
      ASSERT_TRUE(conns.back()->send(c.sent));
    }
  }
  std::vector<Ending> endings(std::size(cases));
  std::vector<std::thread> waiting;
  for (size_t i = 0; i < std::size(cases); i++)
    waiting.emplace_back(
        [&, i] { endings[i] = waitForClose(*conns[i], cases[i].deadlineMs + kSlackMs, cases[i].trickle); });
  for (auto& t : waiting) t.join();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(endings[i].closedAfterMs, cases[i].deadlineMs * 8 / 10) << "closed too early or never";
    EXPECT_EQ(endings[i].bytes.substr(0, cases[i].answered.size()), cases[i].answered) << endings[i].bytes;
  }
  EXPECT_EQ(program->wait(0), -1);
  EXPECT_EQ(fetch(port, "GET", "/api/nothing").status, 404);
}

// What keeps moving is not cut: a body whose bytes come slower than every deadline but
// each within the body's, and a kept-alive connection whose next request comes after
// longer than the header deadline.
TEST_F(SlowClients, WhatKeepsMovingIsServed) {
  start();
  Conn body(port);
  ASSERT_TRUE(body.ok());
  const std::string json = "{\"email\":\"nobody\"}";
  ASSERT_TRUE(body.send("POST /api/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(json.size()) + "\r\n\r\n"));
  auto start = Clock::now();
  for (char ch : json) {
    std::this_thread::sleep_for(Ms(kIdleMs + kHeaderMs) / json.size() + Ms(50));
    ASSERT_TRUE(body.send(std::string(1, ch))) << "cut after " << msSince(start) << " ms";
  }
  EXPECT_GT(msSince(start), kIdleMs + kHeaderMs);
  Answer a;
  ASSERT_TRUE(body.read(a));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "bad email\n");

  Conn kept(port);
  ASSERT_TRUE(kept.ok());
  for (int i = 0; i < 2; i++) {
    // Longer than the header deadline, shorter than the idle one.
    if (i > 0) std::this_thread::sleep_for(Ms(kHeaderMs + kIdleMs) / 2);
    ASSERT_TRUE(kept.send("GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.read(a)) << "request " << i;
    EXPECT_EQ(a.status, 404);
  }
}

// An event stream is an answer being written: it outlives every deadline and still
// carries what happens after them.
TEST_F(SlowClients, AnEventStreamOutlivesEveryDeadline) {
  const std::string siteID = "5b3c1d2e-0000-4a1b-8c2d-0123456789ab";
  AccountStore ann("ann", "ann");
  ASSERT_FALSE(ann.makePlace("site", siteID));
  made.push_back(siteID);
  share("ann", "site", "* view");
  std::string site = placeDir("ann", "site");
  testing::spit(site + "/b.txt", "to move\n");
  testing::commitAll(site, "first");
  start();
  testing::SseClient stream(port, "/~/" + siteID + "/");
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_NE(stream.next().find("\"type\":\"connected\""), std::string::npos);
  std::this_thread::sleep_for(Ms(kIdleMs + kSlackMs));
  Answer moved = fetch(port, "MOVE", "/" + wordKey("ann", "") + "/" + siteID + "/b.txt", "", "c.txt");
  EXPECT_EQ(moved.status, 204) << moved.body;
  std::string event;
  for (int i = 0; i < 20; i++) {
    event = stream.next();
    if (event.find("\"moved\"") != std::string::npos || event.empty()) break;
  }
  EXPECT_NE(event.find("\"to\":\"c.txt\""), std::string::npos) << event;
  EXPECT_FALSE(stream.ended());
}

// Opens the idle connections, each with half a request's headers sent.
std::vector<std::unique_ptr<Conn>> idleCrowd(int port, int n) {
  std::vector<std::unique_ptr<Conn>> crowd;
  for (int i = 0; i < n; i++) {
    auto c = std::make_unique<Conn>(port);
    if (!c->ok()) break;
    c->send("GET / HTTP/1.1\r\nHost: x\r\n");
    crowd.push_back(std::move(c));
  }
  return crowd;
}

// Requests on fresh connections while the crowd is there: every one is answered, by its
// answer or by a 503 that says the server is busy; none hangs or finds no server.
void servedBeside(int port, int requests, std::map<int, int>& statuses) {
  for (int i = 0; i < requests; i++) {
    auto start = Clock::now();
    Conn c(port);
    ASSERT_TRUE(c.ok()) << "request " << i;
    ASSERT_TRUE(c.send("GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(c.read(a, false, 5000)) << "request " << i << " unanswered after " << msSince(start) << " ms";
    EXPECT_TRUE(a.status == 404 || a.status == 503) << a.statusLine;
    if (a.status == 503) {
      EXPECT_EQ(a.header("connection"), "close");
      EXPECT_TRUE(c.closedWithin(5000));
    }
    statuses[a.status]++;
  }
}

// More idle connections than the process has descriptors: those beyond what it can hold
// are answered 503 and closed, a client beside them gets answers or 503s, and once the
// crowd is gone serving is as before.
TEST(Crowd, MoreIdleConnectionsThanDescriptors) {
  ASSERT_TRUE(raiseOwnLimit(1024));
  testing::TempDir dir;
  int port = 0;
  auto program = startProgram(dir.path(), port, {{"TORVANE_HEADER_TIMEOUT", "30"}}, 256);
  auto crowd = idleCrowd(port, 300);
  ASSERT_EQ(crowd.size(), 300u);
  std::map<int, int> statuses;
  servedBeside(port, 10, statuses);
  EXPECT_EQ(statuses[503] + statuses[404], 10);

  std::map<std::string, int> states;
  for (auto& c : crowd) states[stateOf(*c)]++;
  int refused = states["HTTP/1.1 503"], open = states["open"];
  EXPECT_EQ(refused + open, 300);
  EXPECT_GE(refused, 300 - 256);
  EXPECT_GT(open, 128) << "it holds most of what its descriptors allow";
  EXPECT_EQ(program->wait(0), -1) << program->stderrText();

  crowd.clear();
  int status = 0;
  for (int i = 0; i < 50 && status != 404; i++) {
    status = fetch(port, "GET", "/api/nothing").status;
    if (status != 404) std::this_thread::sleep_for(Ms(100));
  }
  EXPECT_EQ(status, 404);
  statuses.clear();
  servedBeside(port, 20, statuses);
  EXPECT_EQ(statuses[404], 20);
}

// Two thousand idle connections with room for them all: a client beside them is served on
// fresh and kept-alive connections, and the header deadline then frees every one of them.
TEST(Crowd, TwoThousandIdleConnections) {
  const int n = 2000;
  if (!raiseOwnLimit(n + 512)) GTEST_SKIP() << "the hard descriptor limit is below " << n + 512;
  testing::TempDir dir;
  int port = 0;
  auto program = startProgram(dir.path(), port, {{"TORVANE_HEADER_TIMEOUT", "4"}}, n + 512);
  auto start = Clock::now();
  auto crowd = idleCrowd(port, n);
  ASSERT_EQ(int(crowd.size()), n);
  std::map<int, int> statuses;
  servedBeside(port, 20, statuses);
  EXPECT_EQ(statuses[404], 20);
  Conn kept(port);
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(kept.send("GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(kept.read(a, false, 5000));
    EXPECT_EQ(a.status, 404);
  }
  ASSERT_LT(msSince(start), 3500) << "the crowd took too long to gather for the deadline to be seen";

  int open = 0;
  for (auto& c : crowd) open += stateOf(*c) == "open";
  EXPECT_EQ(open, n);

  int closed = 0;
  for (auto& c : crowd) closed += c->closedWithin(int(std::max<int64_t>(0, 4000 + 5000 - msSince(start))));
  EXPECT_EQ(closed, n);
  EXPECT_EQ(fetch(port, "GET", "/api/nothing").status, 404);
}

}  // namespace
}  // namespace torvane
