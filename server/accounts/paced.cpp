/*
 * Spaces out letter tries across threads: each tick reserves a slot of its own under a lock but
 * sleeps outside it, so that waiting callers don't hold up others reserving theirs.
 */
#include "accounts/paced.h"

#include <mutex>
#include <thread>

namespace torvane {

void letterTick() {
  using namespace std::chrono;
  static std::mutex mu;
  static steady_clock::time_point last{};
  constexpr auto period = milliseconds(100);
  steady_clock::time_point slot;
  {
    std::lock_guard lock(mu);
    auto now = steady_clock::now();
    // The next tick on the 100 ms grid, never one that another try already took.
    auto ticks = duration_cast<milliseconds>(now.time_since_epoch()).count() / period.count() + 1;
    slot = steady_clock::time_point(duration_cast<steady_clock::duration>(period * ticks));
    // Three callers arriving at 1000 ms all compute 1100; the second is moved to 1200 and the
    // third to 1300.
    if (slot <= last) slot = last + period;
    last = slot;
  }
  std::this_thread::sleep_until(slot);
}

bool paced(const std::function<Err()>& send, const Pacing& pacing) {
  for (int attempt = 1; attempt <= kLetterTries; attempt++) {
    if (attempt > 1) {
      // The waits are 10, 40 and 90 seconds, and the tick comes on top of them.
      auto wait = std::chrono::milliseconds((attempt - 1) * (attempt - 1) * 10000);
      if (pacing.sleep) pacing.sleep(wait);
      else std::this_thread::sleep_for(wait);
    }
    if (pacing.tick) pacing.tick();
    else letterTick();
    if (!send()) return true;
  }
  return false;
}

}  // namespace torvane
