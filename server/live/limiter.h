#pragma once
// A sliding-window count per key: at most so many calls of one key within a window of time.
// It guards what outsiders can make the service do over and over, such as sending letters.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace torvane {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  Limiter(Clock::duration window, size_t most) : window_(window), most_(most) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether the key may make one more call now. An allowed call is counted; a refused one
  // is not, so refusals never lengthen the wait. On a refusal, wait (when given) is how long
  // until the oldest counted call leaves the window.
  bool allow(const std::string& key, Clock::time_point now, Clock::duration* wait = nullptr);
  // How many keys are remembered.
  size_t keys();
  // Forgets every key.
  void clear();

  static constexpr size_t kManyKeys = 10000;

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Clock::time_point>> calls_;  // guarded by mu_; oldest first
  const Clock::duration window_;
  const size_t most_;
};

// A wait in whole seconds, rounded up and at least 1, as a Retry-After header gives it.
long long retrySeconds(Limiter::Clock::duration wait);

}  // namespace torvane
