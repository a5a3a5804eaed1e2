#pragma once
// A writer-preferring read-write lock: once an exclusive taker waits, new shared
// takers wait behind it, so a stream of edits never starves a push.
#include <condition_variable>
#include <mutex>

namespace torvane {

class Gate {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    waitingWriters_++;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    waitingWriters_--;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> l(mu_);
    writer_ = false;
    cv_.notify_all();
  }
  void lockShared() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    readers_++;
  }
  void unlockShared() {
    std::lock_guard<std::mutex> l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }
  bool tryLock() {
    std::lock_guard<std::mutex> l(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  bool tryLockShared() {
    std::lock_guard<std::mutex> l(mu_);
    if (writer_ || waitingWriters_ > 0) return false;
    readers_++;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0, waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace torvane
