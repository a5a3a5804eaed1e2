#include "places/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the test says so.
struct FakeClock {
  Clock::time_point t = Clock::time_point() + 1000h;
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

auto fiveMinutes = [](const int64_t&) { return Clock::duration(5min); };

TEST(Memo, FreshUntilTheLifetimeIsReached) {
  FakeClock clock;
  Memo<int64_t> m(clock.fn());
  int fills = 0;
  auto fill = [&] { return int64_t(++fills * 100); };
  EXPECT_EQ(m.get("ann", fiveMinutes, fill), 100);
  clock.t += 4min + 59s;
  EXPECT_EQ(m.get("ann", fiveMinutes, fill), 100);
  EXPECT_EQ(fills, 1);
  clock.t += 1s;  // five minutes exactly
  EXPECT_EQ(m.get("ann", fiveMinutes, fill), 200);
  EXPECT_EQ(fills, 2);
  // The refill restarted the age.
  clock.t += 4min;
  EXPECT_EQ(m.get("ann", fiveMinutes, fill), 200);
  EXPECT_EQ(fills, 2);
  // Keys are apart.
  EXPECT_EQ(m.get("bob", fiveMinutes, fill), 300);
}

TEST(Memo, ZeroLifetimeAlwaysFills) {
  FakeClock clock;
  Memo<int64_t> m(clock.fn());
  int fills = 0;
  auto never = [](const int64_t&) { return Clock::duration(0); };
  for (int i = 1; i <= 3; i++) EXPECT_EQ(m.get("k", never, [&] { return int64_t(++fills); }), i);
  EXPECT_EQ(fills, 3);
}

TEST(Memo, LifetimeDependsOnTheStoredValue) {
  // As the cloud addresses are kept: an address for an hour, an empty answer a
  // minute, a failed ask (one NUL) never.
  auto life = [](const std::string& v) -> Clock::duration {
    if (v == std::string(1, '\0')) return 0s;
    if (v.empty()) return 60s;
    return 1h;
  };
  struct Case {
    std::string stored;
    Clock::duration after;
    bool refilled;
  };
  const Case cases[] = {
      {"https://x/ann/a", 59min, false}, {"https://x/ann/a", 1h, true}, {"", 59s, false}, {"", 60s, true},
      {std::string(1, '\0'), 0s, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Memo<std::string> m(clock.fn());
    m.set("line\ntoken", c.stored);
    clock.t += c.after;
    bool filled = false;
    std::string got = m.get("line\ntoken", life, [&] {
      filled = true;
      return std::string("fresh");
    });
    EXPECT_EQ(filled, c.refilled) << "stored " << c.stored.size() << " bytes";
    EXPECT_EQ(got, c.refilled ? "fresh" : c.stored);
  }
}

TEST(Memo, ChangeKeepsTheAgeAndSkipsMissingKeys) {
  FakeClock clock;
  Memo<int64_t> m(clock.fn());
  m.change("nobody", [](int64_t v) { return v + 1; });
  EXPECT_EQ(m.size(), 0u);

  m.set("ann", 10);
  clock.t += 3min;
  m.change("ann", [](int64_t v) { return v + 5; });
  int fills = 0;
  auto fill = [&] { return int64_t(++fills); };
  clock.t += 1min;
  EXPECT_EQ(m.get("ann", fiveMinutes, fill), 15);
  clock.t += 1min;  // five minutes after the set, two after the change
  EXPECT_EQ(m.get("ann", fiveMinutes, fill), 1);
  EXPECT_EQ(fills, 1);
}

TEST(Memo, ForgetAllOrByTest) {
  FakeClock clock;
  Memo<int64_t> m(clock.fn());
  m.set("a", 1);
  m.set("b", 2);
  m.forget({});
  EXPECT_EQ(m.size(), 0u);

  m.set("a", 1);
  m.set("b", 2);
  // A test aimed at a stale value leaves a fresher one in place.
  m.forget({"a"}, [](const int64_t& v) { return v == 0; });
  EXPECT_EQ(m.size(), 2u);
  m.forget({"a"}, [](const int64_t& v) { return v == 1; });
  EXPECT_EQ(m.size(), 1u);
  int fills = 0;
  EXPECT_EQ(m.get("b", fiveMinutes, [&] { return int64_t(++fills); }), 2);
  EXPECT_EQ(fills, 0);
  m.forget({"missing", "b"});
  EXPECT_EQ(m.size(), 0u);
}

TEST(Memo, FillRunsWithoutTheLock) {
  FakeClock clock;
  Memo<int64_t> m(clock.fn());
  // A fill that uses the memo itself would hang if the lock were held.
  int64_t got = m.get("outer", fiveMinutes, [&] {
    m.set("side", 7);
    return m.get("inner", fiveMinutes, [] { return int64_t(3); }) + 1;
  });
  EXPECT_EQ(got, 4);
  EXPECT_EQ(m.size(), 3u);
}

TEST(Memo, ChangesFromManyTasksAllCount) {
  Memo<int64_t> m;
  m.set("n", 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; k++) {
        m.change("n", [](int64_t v) { return v + 1; });
        m.get("other", fiveMinutes, [] { return int64_t(1); });
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.get("n", fiveMinutes, [] { return int64_t(-1); }), 8000);
}

}  // namespace
}  // namespace torvane
