/*
 * Keeps one gate per key and lends it out as a movable PlaceLock, which gives the gate back in the
 * mode it was taken when it is destroyed.
 */
#include "places/place_gate.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace torvane {
namespace {
struct Gates {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Gate>> byKey;
};
Gates& gates() {
  static Gates* g = new Gates();  // gates live for the process
  return *g;
}
}  // namespace

Gate& placeGate(const std::string& key) {
  Gates& g = gates();
  std::lock_guard<std::mutex> lock(g.mu);
  // A new key starts as a null slot, filled under the same lock so that two threads cannot make
  // separate gates for it. Entries are not erased, so the returned reference stays valid.
  auto& slot = g.byKey[key];
  if (!slot) slot = std::make_unique<Gate>();
  return *slot;
}

PlaceLock::PlaceLock(PlaceLock&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)), shared_(o.shared_), got_(std::exchange(o.got_, false)) {}

PlaceLock& PlaceLock::operator=(PlaceLock&& o) noexcept {
  if (this != &o) {
    // Gives up the gate already held before taking over the other's; otherwise that one would stay
    // locked.
    giveBack();
    gate_ = std::exchange(o.gate_, nullptr);
    shared_ = o.shared_;
    got_ = std::exchange(o.got_, false);
  }
  return *this;
}

PlaceLock::~PlaceLock() { giveBack(); }

void PlaceLock::giveBack() noexcept {
  if (gate_) {
    if (shared_) gate_->unlockShared();
    else gate_->unlock();
  }
  gate_ = nullptr;
  got_ = false;
}

PlaceLock lockPlace(const std::string& key, bool shared) {
  if (key.empty()) return PlaceLock(nullptr, shared);
  // g.mu is free again before the wait below, so a busy key does not hold up others.
  Gate& gate = placeGate(key);
  if (shared) gate.lockShared();
  else gate.lock();
  return PlaceLock(&gate, shared);
}

PlaceLock tryLockPlace(const std::string& key, bool shared) {
  if (key.empty()) return PlaceLock(nullptr, shared);
  Gate& gate = placeGate(key);
  if (!(shared ? gate.tryLockShared() : gate.tryLock())) return PlaceLock();
  return PlaceLock(&gate, shared);
}

}  // namespace torvane
