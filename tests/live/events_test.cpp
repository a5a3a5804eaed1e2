/*
 * Exercises the numbered event log kept per key and the stream that serves it to browsers. The
 * EventLog tests work in process: emit numbers and logs an event, fanOut sends text without
 * logging it, and join gives a channel to read from. The StreamTest cases open real connections,
 * where a greeting states the seq the reader holds and later records must continue from it. Logs
 * and subscribers outlive a test, so the tests take keys of their own and count seqs from 1.
 */
#include "live/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "live/presence.h"
#include "live/subscribers.h"
#include "support/platform.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::SseClient;

// Parsing with exceptions turned off makes bad text a discarded value, which is no object. An
// empty read or a ":hb" record therefore gives -1 and fails the caller's comparison instead of
// throwing.
int64_t seqOf(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("seq") ? j["seq"].get<int64_t>() : -1;
}
std::string typeOf(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "";
}

// Server threads join and leave while a test counts, hence the lock. It is a shared one, so the
// lookup must be find: operator[] would insert a missing key under a lock meant for readers.
size_t subscriberCount(const std::string& key) {
  Subscribers& s = subscribers();
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.byKey.find(key);
  return it == s.byKey.end() ? 0 : it->second.size();
}

// A real server whose one route streams the key named in the path, as the reader and
// session the query gives.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = std::make_shared<Mux>();
    // The lambda given to listen below holds the mux by shared_ptr, so the routes live as long as
    // the server's handler, not just until SetUp returns.
    mux->handle("GET /s/{key}", [](ResponseWriter& w, Request& r) {
      serveStream(w, r, r.pathValue("key"), r.query("who"), r.query("session"));
    });
    // Port 0 lets the system pick a free port, which is read back once the server is up.
    auto s = HttpServer::listen("127.0.0.1:0", [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); });
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
    server->serveInBackground();
    port = server->port();
  }
  void TearDown() override { server->close(); }
  // The extra text is raw header lines, each with its own line end, and the query brings its own
  // question mark.
  SseClient open(const std::string& key, const std::string& extra = "", const std::string& query = "") {
    return SseClient(port, "/s/" + key + query, extra);
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST(EventLog, KeepsTheLast512AndAnswersReplays) {
  const std::string key = "log-600";
  for (int i = 0; i < 600; i++) emit(key, "tree", {{"n", i}});
  struct Case {
    int64_t after;
    bool ok;
    size_t events;
    int64_t first;
  };
  // 600 events leave seqs 89 to 600. A reader holding 88 gets all 512; one holding 87 would need
  // 88, which is gone, so it is refused rather than given a gap. 601 is ahead of the log and is
  // refused too, while 600 is simply up to date.
  const std::vector<Case> cases = {
      {88, true, 512, 89}, {87, false, 0, 0}, {600, true, 0, 0}, {601, false, 0, 0}, {599, true, 1, 600},
  };
  for (const auto& c : cases) {
    Since s = logSince(key, c.after);
    EXPECT_EQ(s.cur, 600) << c.after;
    EXPECT_EQ(s.ok, c.ok) << c.after;
    ASSERT_EQ(s.events.size(), c.events) << c.after;
    if (c.events > 0) {
      EXPECT_EQ(s.events.front().seq, c.first);
      EXPECT_EQ(s.events.back().seq, 600);
      EXPECT_EQ(seqOf(*s.events.back().msg), 600);
    }
  }
  // The 513th event dropped the first.
  const std::string small = "log-513";
  for (int i = 0; i < 513; i++) emit(small, "git");
  EXPECT_FALSE(logSince(small, 0).ok);
  EXPECT_EQ(logSince(small, 1).events.size(), 512u);
}

TEST(EventLog, EmptyKeyNeitherCountsNorSends) {
  Joined j = join("", "ann", "");
  emit("", "tree");
  EXPECT_FALSE(j.ch.tryRecv().has_value());
  EXPECT_EQ(logSince("", 0).cur, 0);
  j.leave();
}

// The caller's seq 999 and type "forged" lose to emit's own values. The seq is 1 because this is
// the key's first event.
TEST(EventLog, EventTextSortsKeysAndOwnsTypeAndSeq) {
  const std::string key = "log-fields";
  Joined j = join(key, "ann", "");
  emit(key, "chat", {{"chat", "c1"}, {"seq", 999}, {"type", "forged"}, {"a", 1}});
  auto got = j.ch.tryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->text, "{\"a\":1,\"chat\":\"c1\",\"seq\":1,\"type\":\"chat\"}");
  EXPECT_EQ(got->seq, 1);
  j.leave();
}

TEST(EventLog, AFullSubscriberIsCutOffOnlyByLoggedEvents) {
  const std::string key = "log-slow";
  Joined slow = join(key, "ann", "");
  // The channel holds 64, so most of these 200 find it full and are dropped without closing it.
  for (int i = 0; i < 200; i++) fanOut(key, "{\"type\":\"waits\"}", false);  // unlogged: never cuts off
  EXPECT_FALSE(slow.ch.isClosed());
  EXPECT_EQ(subscriberCount(key), 1u);
  // The channel must be empty here, or the first logged event below would already cut the
  // subscriber off.
  while (slow.ch.tryRecv()) {
  }
  for (int i = 0; i < 64; i++) emit(key, "tree");
  EXPECT_FALSE(slow.ch.isClosed());
  emit(key, "tree");  // the 65th finds the channel full
  EXPECT_TRUE(slow.ch.isClosed());
  EXPECT_EQ(subscriberCount(key), 0u);
  // Closing does not discard what was buffered: the 64 events before the cut can still be read.
  size_t buffered = 0;
  while (slow.ch.tryRecv()) buffered++;
  EXPECT_EQ(buffered, 64u);
  slow.leave();  // finds nothing to remove
  EXPECT_EQ(subscriberCount(key), 0u);
}

TEST(EventLog, FilterPicksSubscribers) {
  const std::string key = "log-filter";
  Joined a = join(key, "ann", "s1"), b = join(key, "bob", "");
  fanOut(key, "{\"type\":\"go\"}", false,
         [](const std::string& who, const std::string& session) { return !session.empty(); });
  EXPECT_TRUE(a.ch.tryRecv().has_value());
  EXPECT_FALSE(b.ch.tryRecv().has_value());
  a.leave();
  b.leave();
}

TEST(EventLive, OnlyGetWithEventStreamAccept) {
  // No method is set for the first check, so it also shows that a fresh Request counts as a GET.
  Request r;
  r.header.set("Accept", "text/html, text/event-stream");
  EXPECT_TRUE(live(r));
  r.method = "HEAD";
  EXPECT_FALSE(live(r));
  r.method = "GET";
  r.header.set("Accept", "application/json");
  EXPECT_FALSE(live(r));
}

TEST_F(StreamTest, ReconnectTable) {
  struct Case {
    std::string lastID, greeting;
    size_t replayed;
  };
  // A usable id is greeted with itself and then the events after it: 598 brings 599 and 600. An
  // empty, zero or unreadable id starts at the newest seq, 600, with no replay. An id the log
  // can't answer, 87 or 601, gets "reset" with the newest seq.
  const std::vector<Case> cases = {
      {"", "{\"type\":\"connected\",\"seq\":600}", 0},    {"0", "{\"type\":\"connected\",\"seq\":600}", 0},
      {"abc", "{\"type\":\"connected\",\"seq\":600}", 0}, {"88", "{\"type\":\"connected\",\"seq\":88}", 512},
      {"87", "{\"type\":\"reset\",\"seq\":600}", 0},      {"600", "{\"type\":\"connected\",\"seq\":600}", 0},
      {"601", "{\"type\":\"reset\",\"seq\":600}", 0},     {"598", "{\"type\":\"connected\",\"seq\":598}", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "reconnect-" + std::to_string(n++);
    for (int i = 0; i < 600; i++) emit(key, "tree", {{"seq", -1}});
    SseClient s = open(key, c.lastID.empty() ? "" : "Last-Event-ID: " + c.lastID + "\r\n");
    ASSERT_TRUE(s.ok()) << c.lastID;
    EXPECT_EQ(s.next(), c.greeting) << c.lastID;
    // The first replayed seq: with 2 replayed it is 600 - 2 + 1 = 599.
    int64_t want = 600 - int64_t(c.replayed) + 1;
    for (size_t i = 0; i < c.replayed; i++) ASSERT_EQ(seqOf(s.next()), want++) << c.lastID;
    // A live event straight after the replay must be 601, which shows that nothing extra was sent
    // in between.
    emit(key, "ping");
    std::string next = s.next();
    EXPECT_EQ(typeOf(next), "ping") << c.lastID;
    EXPECT_EQ(seqOf(next), 601) << c.lastID;
  }
}

TEST_F(StreamTest, HeartbeatsAndHangupLeaveAtOnce) {
  testing::TestPlatform platform;
  platform.parts.heartbeat = std::chrono::milliseconds(100);
  platform.use();
  const std::string key = "stream-hb";
  SseClient s = open(key, "", "?who=ann&session=tab1");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.next(), "{\"type\":\"connected\",\"seq\":0}");
  std::string rec;
  // A presence notice may come before the heartbeat, so a few records are read until one turns up.
  for (int i = 0; i < 5 && rec != ":hb"; i++) rec = s.next(2000);
  EXPECT_EQ(rec, ":hb");
  // Back to a long interval before the watcher connects, since a heartbeat on its stream would
  // break the checks for exact records and for silence below.
  platform.parts.heartbeat = std::chrono::seconds(25);
  platform.use();
  // A watcher sees the session's presence come and, once, go.
  SseClient watcher = open(key);
  EXPECT_EQ(typeOf(watcher.next()), "connected");
  // Two streams but one row: the watcher gave no session.
  EXPECT_EQ(subscriberCount(key), 2u);
  EXPECT_EQ(here(key).size(), 1u);
  s.close();
  std::string presence = watcher.next(2000);
  ASSERT_EQ(typeOf(presence), "presence");
  EXPECT_EQ(nlohmann::json::parse(presence)["users"].size(), 0u);
  EXPECT_EQ(subscriberCount(key), 1u);
  EXPECT_EQ(watcher.next(500), "");  // no second presence notice for the same leave
  EXPECT_TRUE(here(key).empty());
}

TEST_F(StreamTest, NothingLostOrDoubledWhileJoining) {
  const std::string key = "stream-race";
  for (int i = 0; i < 100; i++) emit(key, "tree");
  // The destructor stops and joins the thread because a failed ASSERT returns from the test at
  // once, and destroying a thread that is still joinable ends the process. The key is declared
  // earlier, so it outlives the thread that refers to it.
  struct Emitter {
    std::atomic<bool> stop{false};
    std::thread t;
    ~Emitter() {
      stop = true;
      t.join();
    }
  } emitter;
  emitter.t = std::thread([&] {
    while (!emitter.stop) {
      emit(key, "tree");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 20; round++) {
    // Odd rounds reconnect a little behind, so a replay races the live events.
    int64_t behind = logSince(key, 0).cur - 10;
    // With 100 events logged beforehand the id is at least 90, so it is never taken for a missing
    // one.
    std::string lastID = round % 2 ? "Last-Event-ID: " + std::to_string(behind) + "\r\n" : "";
    SseClient s = open(key, lastID);
    ASSERT_TRUE(s.ok());
    int64_t held = seqOf(s.next());
    ASSERT_GE(held, 0);
    // Every following record is the next seq: no gap, no repeat.
    for (int i = 0; i < 30; i++) {
      // Thirty records reach past the ten or so replayed, so the check crosses from replay into
      // live events, where a gap or a repeat would show.
      int64_t seq = seqOf(s.next());
      ASSERT_EQ(seq, held + 1) << "round " << round;
      held = seq;
    }
  }
}

}  // namespace
}  // namespace torvane
