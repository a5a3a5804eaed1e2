#include "live/seats.h"

#include <mutex>
#include <utility>

namespace torvane {

// Agents run only on the machine; the service seats none, so these find nothing to move or stop.
void agentWent(const std::string& placeID, const std::string& agent, const std::string& path) {}

namespace {
std::mutex gestureMu;
std::function<void(const std::string&, const std::string&)>& gestureHook() {
  static auto* hook = new std::function<void(const std::string&, const std::string&)>();
  return *hook;
}
}  // namespace

void gestured(const std::string& placeID, const std::string& path) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(gestureMu);
    hook = gestureHook();
  }
  if (hook) hook(placeID, path);
}

void setGestureHook(std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard lock(gestureMu);
  gestureHook() = std::move(hook);
}

bool stopRun(const std::string& key, const std::string& session) { return false; }

}  // namespace torvane
