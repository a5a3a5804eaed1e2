#include "live/limiter.h"

namespace torvane {

bool Limiter::allow(const std::string& key, Clock::time_point now, Clock::duration* wait) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& times = calls_[key];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (times.size() >= most_) {
    if (times.empty()) {
      calls_.erase(key);  // nothing is ever allowed: no key to keep
      if (wait) *wait = window_;
      return false;
    }
    // Room comes once the list is down to one less than the most.
    if (wait) *wait = times[times.size() - most_] + window_ - now;
    return false;
  }
  times.push_back(now);
  if (calls_.size() > kManyKeys)
    for (auto it = calls_.begin(); it != calls_.end();)
      it = now - it->second.back() >= window_ ? calls_.erase(it) : std::next(it);
  return true;
}

size_t Limiter::keys() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

void Limiter::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

long long retrySeconds(Limiter::Clock::duration wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return seconds < 1 ? 1 : seconds;
}

}  // namespace torvane
