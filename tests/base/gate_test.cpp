#include "base/task/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  auto b = tryLockPlace("gate-b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(tryLockPlace("gate-a"));
  a();
  auto a2 = tryLockPlace("gate-a");
  EXPECT_TRUE(a2);
  a2();
  b();
  none();
  again();
  EXPECT_EQ(&placeGate("gate-a"), &placeGate("gate-a"));
}

}  // namespace
}  // namespace torvane
