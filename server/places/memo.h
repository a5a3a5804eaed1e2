#pragma once
// A small cache of values by text key, each entry with the time it was stored.
// Whether an entry is still fresh is the caller's to judge at every read, by the
// value: an empty answer may be worth keeping for less time than a real one.
// Nothing is removed by age; a stale entry stays until it is read, refilled,
// changed or forgotten.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane {

template <class T>
class Memo {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // now is the clock; tests hand in one of their own.
  explicit Memo(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // The stored value while the time since it was stored is below lifetime(value);
  // otherwise fill() is stored and returned. The fill runs without the lock, so two
  // tasks that miss together both fill, and the later store wins.
  template <class Lifetime, class Fill>
  T get(std::string_view key, Lifetime&& lifetime, Fill&& fill) {
    std::optional<Entry> found;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end()) found = it->second;
    }
    if (found && now_() - found->at < Duration(lifetime(std::as_const(found->v)))) return std::move(found->v);
    T fresh = fill();
    set(key, fresh);
    return fresh;
  }

  void set(std::string_view key, T value) {
    auto at = now_();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) entries_.emplace(std::string(key), Entry{std::move(value), at});
    else it->second = Entry{std::move(value), at};
  }

  // Replaces a present entry's value by edit(value), keeping its age; a missing key
  // stays missing. The edit runs under the lock and must not use the memo.
  template <class Edit>
  void change(std::string_view key, Edit&& edit) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.v = edit(std::as_const(it->second.v));
  }

  // No keys: everything goes. Otherwise each named entry goes when there is no test
  // or the test holds for its value (so a fresher value than the one meant stays).
  // The test runs under the lock.
  void forget(const std::vector<std::string>& keys, const std::function<bool(const T&)>& test = {}) {
    std::lock_guard lock(mu_);
    if (keys.empty()) {
      entries_.clear();
      return;
    }
    for (const auto& k : keys) {
      auto it = entries_.find(k);
      if (it != entries_.end() && (!test || test(it->second.v))) entries_.erase(it);
    }
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    T v;
    Clock::time_point at;
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace torvane
