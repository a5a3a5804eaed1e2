#pragma once
// How machine-side code reaches the desktop window, when there is one: five operations that do nothing until
// the window process puts its own in their place, once, at its start.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvane {

struct WindowHooks {
  // Nobody has used the window for a while (no window: false).
  std::function<bool()> unseen;
  // The app starts anew once the window has closed (no window: nothing happens).
  std::function<void()> relaunch;
  // A line for the hand, run in the site in front: its answer's JSON, none when no site is in front to run it.
  std::function<std::optional<std::string>(const std::string&)> hand;
  // Opens a site address in the window; false when it could not (no window: false).
  std::function<bool(const std::string&)> open;
  // Keeps only the site tabs of these names (no window: nothing happens).
  std::function<void(const std::vector<std::string>&)> keepTabs;
};

// The hooks in force: the window's where it set them, the do-nothing defaults for the rest.
std::shared_ptr<const WindowHooks> windowHooks();
// The window process sets its hooks; those it leaves empty keep their defaults.
void setWindowHooks(WindowHooks hooks);

}  // namespace torvane
