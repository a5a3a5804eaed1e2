#pragma once
// The place gate: one read-write lock per key (a place id, a branch id, or any text a
// caller picks), made on first use and never removed.
#include <string>

#include "base/task/gate.h"

namespace torvane {

Gate& placeGate(const std::string& key);

// A place gate held, shared or exclusive, and given back when the lock goes, so no
// return or throw can leave a gate held. Moving hands the hold on. An empty lock holds
// nothing and is false: a try that did not get the gate, or a lock moved from. A lock
// on the empty key takes nothing and counts as got.
class PlaceLock {
 public:
  PlaceLock() = default;
  PlaceLock(PlaceLock&& o) noexcept;
  PlaceLock& operator=(PlaceLock&& o) noexcept;
  PlaceLock(const PlaceLock&) = delete;
  PlaceLock& operator=(const PlaceLock&) = delete;
  ~PlaceLock();

  explicit operator bool() const { return got_; }

 private:
  friend PlaceLock lockPlace(const std::string& key, bool shared);
  friend PlaceLock tryLockPlace(const std::string& key, bool shared);
  PlaceLock(Gate* gate, bool shared) : gate_(gate), shared_(shared), got_(true) {}
  void giveBack() noexcept;

  Gate* gate_ = nullptr;
  bool shared_ = false;
  bool got_ = false;
};

// Takes the key's gate, shared or exclusive, waiting for it.
[[nodiscard]] PlaceLock lockPlace(const std::string& key, bool shared);
// Takes the gate only when it is free at once; an empty lock when not.
[[nodiscard]] PlaceLock tryLockPlace(const std::string& key, bool shared = false);

}  // namespace torvane
