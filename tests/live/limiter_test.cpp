#include "live/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task/task.h"

namespace torvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Clock = Limiter::Clock;

const Clock::time_point t0 = Clock::now();

TEST(Limiter, TheWindowSlidesOneCallAtATime) {
  Limiter l(minutes(10), 10);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(l.allow("ip", t0 + seconds(i))) << i;
  EXPECT_FALSE(l.allow("ip", t0 + minutes(5)));
  EXPECT_FALSE(l.allow("ip", t0 + minutes(10) - milliseconds(1)));
  // The oldest is 10 minutes old: it makes room for one, and only one.
  EXPECT_TRUE(l.allow("ip", t0 + minutes(10)));
  EXPECT_FALSE(l.allow("ip", t0 + minutes(10) + milliseconds(500)));
  EXPECT_TRUE(l.allow("ip", t0 + minutes(10) + seconds(1)));
  // Long after, the whole window is free again.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(l.allow("ip", t0 + minutes(30))) << i;
  EXPECT_FALSE(l.allow("ip", t0 + minutes(30)));
}

TEST(Limiter, RefusedCallsDoNotLengthenTheWait) {
  Limiter l(minutes(10), 1);
  EXPECT_TRUE(l.allow("ann", t0));
  // With one allowed, a second is refused whatever the time between them.
  for (auto later : {milliseconds(1), milliseconds(60000), milliseconds(599999)})
    EXPECT_FALSE(l.allow("ann", t0 + later)) << later.count();
  for (int i = 0; i < 10; i++) EXPECT_FALSE(l.allow("ann", t0 + minutes(9) + seconds(i)));
  EXPECT_TRUE(l.allow("ann", t0 + minutes(10)));
}

TEST(Limiter, KeysAreCountedApart) {
  Limiter l(minutes(10), 3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(l.allow("a", t0));
  EXPECT_FALSE(l.allow("a", t0));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(l.allow("b", t0 + seconds(1))) << i;
  EXPECT_FALSE(l.allow("b", t0 + seconds(1)));
  EXPECT_TRUE(l.allow("", t0 + seconds(1)));
  // Freed at its own time: a's calls were earlier than b's.
  EXPECT_TRUE(l.allow("a", t0 + minutes(10)));
  EXPECT_FALSE(l.allow("b", t0 + minutes(10)));
}

TEST(Limiter, ARefusalSaysHowLongUntilThereIsRoom) {
  struct Case {
    std::string label;
    size_t most;
    std::vector<Clock::duration> calls;  // the allowed ones, from t0
    Clock::duration asked;               // the refused one
    Clock::duration wait;
  };
  for (const Case& c : std::vector<Case>{
           {"one, just after", 1, {seconds(0)}, seconds(1), seconds(599)},
           {"the oldest of five frees first",
            5,
            {seconds(0), seconds(10), seconds(20), seconds(30), seconds(40)},
            seconds(45),
            seconds(555)},
           {"the oldest left; the next stands in the way",
            2,
            {seconds(0), seconds(100), seconds(650)},
            seconds(660),
            seconds(40)},
           {"a moment before room", 1, {seconds(0)}, minutes(10) - milliseconds(1), milliseconds(1)},
       }) {
    Limiter l(minutes(10), c.most);
    for (auto at : c.calls) ASSERT_TRUE(l.allow("k", t0 + at)) << c.label;
    Clock::duration wait{};
    ASSERT_FALSE(l.allow("k", t0 + c.asked, &wait)) << c.label;
    EXPECT_EQ(wait, c.wait) << c.label;
    // And it is right: a moment before, still no room; then room.
    EXPECT_FALSE(l.allow("k", t0 + c.asked + wait - milliseconds(1))) << c.label;
    EXPECT_TRUE(l.allow("k", t0 + c.asked + wait)) << c.label;
  }
}

TEST(Limiter, RetryAfterIsWholeSecondsRoundedUp) {
  struct Case {
    Clock::duration wait;
    long long seconds;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(1), 1},
                                         {milliseconds(999), 1},
                                         {milliseconds(1000), 1},
                                         {milliseconds(1001), 2},
                                         {seconds(555), 555},
                                         {minutes(10), 600},
                                         {Clock::duration::zero(), 1}}) {
    EXPECT_EQ(retrySeconds(c.wait), c.seconds) << std::chrono::duration_cast<milliseconds>(c.wait).count();
  }
}

// Past the many keys, an allowed call forgets the keys whose calls have all left the window,
// and only those.
TEST(Limiter, OldKeysGoOnceThereAreMany) {
  Limiter l(seconds(10), 1);
  for (size_t i = 0; i < Limiter::kManyKeys; i++) ASSERT_TRUE(l.allow("old" + std::to_string(i), t0));
  EXPECT_EQ(l.keys(), Limiter::kManyKeys);
  // Over the many, but every key is still in its window.
  EXPECT_TRUE(l.allow("fresh", t0 + seconds(5)));
  EXPECT_EQ(l.keys(), Limiter::kManyKeys + 1);
  EXPECT_TRUE(l.allow("fresher", t0 + seconds(10)));
  EXPECT_EQ(l.keys(), 2u);
  // What stayed is still counted; what went starts anew.
  EXPECT_FALSE(l.allow("fresh", t0 + seconds(10)));
  EXPECT_TRUE(l.allow("old7", t0 + seconds(10)));
}

// One call each for keys that keep coming: what is kept never grows much past the many.
TEST(Limiter, KeysThatKeepComingStayBounded) {
  Limiter l(seconds(10), 2);
  size_t most = 0;
  const int n = 3 * int(Limiter::kManyKeys);
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(l.allow("k" + std::to_string(i), t0 + milliseconds(10) * i));
    most = std::max(most, l.keys());
  }
  EXPECT_LE(most, Limiter::kManyKeys + 1);
  EXPECT_GT(most, Limiter::kManyKeys / 2) << "few keys are no reason to look over them all";
  // The last second's keys are still counted.
  std::string recent = "k" + std::to_string(n - 1);
  EXPECT_TRUE(l.allow(recent, t0 + milliseconds(10) * (n - 1)));
  EXPECT_FALSE(l.allow(recent, t0 + milliseconds(10) * (n - 1)));
}

TEST(Limiter, CallsAtOnceAreAllowedNoMoreThanTheMost) {
  Limiter l(minutes(10), 25);
  std::atomic<int> allowed{0};
  Signal go;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++)
    threads.emplace_back([&] {
      go.wait();
      for (int j = 0; j < 20; j++)
        if (l.allow("one", Clock::now())) allowed++;
    });
  go.close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 25);
}

}  // namespace
}  // namespace torvane
