/*
 * Keeps one process-wide set of window hooks that is replaced whole and read as a shared snapshot.
 */
#include "keeper/window_hooks.h"

#include <memory>
#include <mutex>

namespace torvane {
namespace {

WindowHooks defaults() {
  WindowHooks h;
  h.unseen = [] { return false; };
  h.relaunch = [] {};
  h.hand = [](const std::string&) { return std::optional<std::string>(); };
  h.open = [](const std::string&) { return false; };
  h.keepTabs = [](const std::vector<std::string>&) {};
  return h;
}

// Read by request tasks while the window process may still be setting them.
std::mutex mu;
std::shared_ptr<const WindowHooks>& held() {
  static auto* h = new std::shared_ptr<const WindowHooks>(std::make_shared<const WindowHooks>(defaults()));
  return *h;
}

}  // namespace

// The caller's pointer keeps its set alive even if another is put in force meanwhile.
std::shared_ptr<const WindowHooks> windowHooks() {
  std::lock_guard<std::mutex> lock(mu);
  return held();
}

// An empty std::function throws when called, so gaps are filled before the set is shared; a second
// call fills them from the defaults, not from the set before it.
void setWindowHooks(WindowHooks hooks) {
  WindowHooks d = defaults();
  if (!hooks.unseen) hooks.unseen = d.unseen;
  if (!hooks.relaunch) hooks.relaunch = d.relaunch;
  if (!hooks.hand) hooks.hand = d.hand;
  if (!hooks.open) hooks.open = d.open;
  if (!hooks.keepTabs) hooks.keepTabs = d.keepTabs;
  auto made = std::make_shared<const WindowHooks>(std::move(hooks));
  std::lock_guard<std::mutex> lock(mu);
  held() = std::move(made);
}

}  // namespace torvane
