#include "places/place_gate.h"

#include <map>
#include <memory>
#include <mutex>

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
  auto& slot = g.byKey[key];
  if (!slot) slot = std::make_unique<Gate>();
  return *slot;
}

std::function<void()> lockPlace(const std::string& key, bool shared) {
  if (key.empty()) return [] {};
  Gate& gate = placeGate(key);
  if (shared) {
    gate.lockShared();
    return [&gate] { gate.unlockShared(); };
  }
  gate.lock();
  return [&gate] { gate.unlock(); };
}

std::function<void()> tryLockPlace(const std::string& key) {
  if (key.empty()) return [] {};
  Gate& gate = placeGate(key);
  if (!gate.tryLock()) return nullptr;
  return [&gate] { gate.unlock(); };
}

}  // namespace torvane
