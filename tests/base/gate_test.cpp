#include "base/task/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "places/place_gate.h"

namespace torvane {
namespace {

TEST(Gate, ReadersCannotStarveAWriter) {
  Gate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 50; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        gate.lockShared();
        inside++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside--;
        gate.unlockShared();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  gate.lock();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(inside.load(), 0);  // no reader is inside while the writer holds it
  gate.unlock();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(Gate, TryForms) {
  Gate gate;
  EXPECT_TRUE(gate.tryLockShared());
  EXPECT_FALSE(gate.tryLock());
  gate.unlockShared();
  EXPECT_TRUE(gate.tryLock());
  EXPECT_FALSE(gate.tryLockShared());
  gate.unlock();
}

TEST(PlaceGate, KeysAreIndependentAndEmptyTakesNothing) {
  auto a = lockPlace("gate-a", false);
  auto none = lockPlace("", false);
  auto again = lockPlace("", false);  // returns at once
  EXPECT_TRUE(none);
  EXPECT_TRUE(tryLockPlace(""));
  auto b = tryLockPlace("gate-b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(tryLockPlace("gate-a"));
  a = PlaceLock();
  auto a2 = tryLockPlace("gate-a");
  EXPECT_TRUE(a2);
  EXPECT_EQ(&placeGate("gate-a"), &placeGate("gate-a"));
}

// Shared locks let each other in and keep an exclusive taker out; each form gives back
// what it took.
TEST(PlaceGate, SharedAndExclusiveForms) {
  {
    auto r1 = lockPlace("gate-c", true);
    auto r2 = tryLockPlace("gate-c", true);
    EXPECT_TRUE(r1);
    EXPECT_TRUE(r2);
    EXPECT_FALSE(tryLockPlace("gate-c"));
    r1 = PlaceLock();
    EXPECT_FALSE(tryLockPlace("gate-c")) << "one shared holder is left";
  }
  {
    auto w = lockPlace("gate-c", false);
    EXPECT_FALSE(tryLockPlace("gate-c", true));
  }
  EXPECT_TRUE(tryLockPlace("gate-c"));
}

// Moving hands the hold on: the moved-from lock gives nothing back, and assigning over a
// held lock gives its own gate back first.
TEST(PlaceGate, MovingHandsTheHoldOn) {
  PlaceLock outer;
  EXPECT_FALSE(outer);
  {
    auto inner = lockPlace("gate-d", false);
    outer = std::move(inner);
    EXPECT_FALSE(inner);
    EXPECT_TRUE(outer);
  }
  EXPECT_FALSE(tryLockPlace("gate-d")) << "the moved-from lock went without giving the gate back";
  PlaceLock taken(std::move(outer));
  EXPECT_FALSE(tryLockPlace("gate-d"));
  taken = lockPlace("gate-e", true);
  EXPECT_TRUE(tryLockPlace("gate-d")) << "assigning gave the old gate back";
  EXPECT_FALSE(tryLockPlace("gate-e"));
  taken = PlaceLock();
  EXPECT_TRUE(tryLockPlace("gate-e"));
}

// Whatever throws while a gate is held, the gate is free again once the throw has
// left the holder's scope, for every form of taking it.
TEST(PlaceGate, AThrowNeverLeavesTheGateHeld) {
  struct Case {
    std::string name;
    std::function<PlaceLock()> take;
  };
  for (const Case& c : std::vector<Case>{
           {"exclusive", [] { return lockPlace("gate-f", false); }},
           {"shared", [] { return lockPlace("gate-f", true); }},
           {"try exclusive", [] { return tryLockPlace("gate-f"); }},
           {"try shared", [] { return tryLockPlace("gate-f", true); }},
       }) {
    try {
      auto lock = c.take();
      ASSERT_TRUE(lock) << c.name;
      throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    auto after = tryLockPlace("gate-f");
    EXPECT_TRUE(after) << c.name;
  }
}

}  // namespace
}  // namespace torvane
