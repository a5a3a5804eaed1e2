// The DevTools pipe client against a fake engine on a socket pair: whole messages however large, answers matched
// to their requests by id whatever their order, events kept apart from answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "shell/devtools_pipe.h"

namespace torvane::shell {
namespace {

// The engine's side: reads NUL-ended requests and writes what a case tells it to.
class FakeEngine {
 public:
  FakeEngine() {
    int a[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    mine_ = a[0];
    theirs_ = a[1];
  }
  ~FakeEngine() {
    if (mine_ >= 0) close(mine_);
  }
  // The client's two ends: it writes to one descriptor and reads from the other, both the socket here.
  std::unique_ptr<DevToolsPipe> client() {
    int dup = ::dup(theirs_);
    return std::make_unique<DevToolsPipe>(UniqueFd(theirs_), UniqueFd(dup));
  }
  Json readRequest() {
    std::string m;
    char c;
    while (read(mine_, &c, 1) == 1 && c != '\0') m += c;
    return Json::parse(m);
  }
  // Writes in small pieces, so a message crosses many reads on the other side.
  void write(const std::string& text, size_t piece = 4096) {
    std::string all = text + std::string(1, '\0');
    for (size_t at = 0; at < all.size(); at += piece) {
      size_t n = std::min(piece, all.size() - at);
      ASSERT_EQ(::write(mine_, all.data() + at, n), static_cast<ssize_t>(n));
    }
  }
  void hangUp() {
    close(mine_);
    mine_ = -1;
  }

 private:
  int mine_ = -1, theirs_ = -1;
};

TEST(ShellDevToolsPipe, AFiveMebibyteAnswerArrivesWhole) {
  FakeEngine engine;
  auto client = engine.client();
  auto answer = std::async(std::launch::async, [&] { return client->call("Page.printToPDF", Json{{"a", 1}}, "S1"); });
  Json req = engine.readRequest();
  EXPECT_EQ(req["method"], "Page.printToPDF");
  EXPECT_EQ(req["sessionId"], "S1");
  EXPECT_EQ(req["params"]["a"], 1);
  std::string data(5u << 20, 'Q');
  data[0] = 'A';
  data.back() = 'Z';
  engine.write(Json{{"id", req["id"]}, {"result", {{"data", data}}}, {"sessionId", "S1"}}.dump(), 65536 + 7);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["data"].get<std::string>(), data);
}

TEST(ShellDevToolsPipe, AnswersFindTheirCallersAndEventsTheirWaiters) {
  FakeEngine engine;
  auto client = engine.client();
  auto first = std::async(std::launch::async, [&] { return client->call("One"); });
  Json r1 = engine.readRequest();
  auto second = std::async(std::launch::async, [&] { return client->call("Two"); });
  Json r2 = engine.readRequest();
  ASSERT_NE(r1["id"], r2["id"]);
  // An event, the second answer, another event and the first answer, with one message split across writes.
  engine.write(Json{{"method", "Page.lifecycleEvent"}, {"params", {{"name", "init"}}}, {"sessionId", "S"}}.dump(), 5);
  engine.write(Json{{"id", r2["id"]}, {"result", {{"who", r2["method"]}}}}.dump());
  engine.write(Json{{"method", "Page.lifecycleEvent"}, {"params", {{"name", "load"}}}, {"sessionId", "S"}}.dump());
  engine.write(Json{{"id", r1["id"]}, {"result", {{"who", r1["method"]}}}}.dump());
  auto one = first.get(), two = second.get();
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)["who"], "One");
  EXPECT_EQ((*two)["who"], "Two");
  // The later event is found past the earlier one, which stays queued for whoever wants it.
  auto load = client->waitEvent([](const Json& e) { return e["params"]["name"] == "load"; },
                                Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ((*load)["sessionId"], "S");
  auto init = client->waitEvent([](const Json& e) { return e["method"] == "Page.lifecycleEvent"; },
                                Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ((*init)["params"]["name"], "init");
  EXPECT_FALSE(client->waitEvent([](const Json&) { return true; }, Clock::now() + std::chrono::milliseconds(50)));
}

TEST(ShellDevToolsPipe, AnErrorAnswerAndAHangUpAreErrors) {
  FakeEngine engine;
  auto client = engine.client();
  auto failing = std::async(std::launch::async, [&] { return client->call("Bad.method"); });
  Json req = engine.readRequest();
  engine.write(Json{{"id", req["id"]}, {"error", {{"code", -32601}, {"message", "'Bad.method' wasn't found"}}}}.dump());
  auto bad = failing.get();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Bad.method: 'Bad.method' wasn't found");

  auto waiting = std::async(std::launch::async, [&] { return client->call("Never.answered"); });
  engine.readRequest();
  engine.hangUp();
  auto gone = waiting.get();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("closed"), std::string::npos) << gone.error().text();
  EXPECT_TRUE(client->closed());
  EXPECT_FALSE(client->call("After.the.end"));
}

TEST(ShellDevToolsPipe, ADeadlinePassesWithoutAnAnswer) {
  FakeEngine engine;
  auto client = engine.client();
  auto t0 = Clock::now();
  auto r = client->call("Slow", Json::object(), "", Clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Slow: no answer in time");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(ShellFrameSplitter, SplitsAtEveryNulAndKeepsThePartialTail) {
  FrameSplitter split(10);
  std::vector<std::string> got;
  auto sink = [&](std::string&& m) { got.push_back(std::move(m)); };
  std::string bytes("ab\0\0cd", 6);
  ASSERT_TRUE(split.add(bytes.data(), bytes.size(), sink));
  ASSERT_TRUE(split.add("e\0", 2, sink));
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "", "cde"}));
  // A message past the limit is refused rather than grown without end.
  std::string big(11, 'x');
  EXPECT_FALSE(split.add(big.data(), big.size(), sink));
}

}  // namespace
}  // namespace torvane::shell
