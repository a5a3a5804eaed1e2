#pragma once
// The window record of the window process: the one way the machine side drives the browser program, over the
// DevTools pipe (requests on descriptor 3) and the frame pipe (descriptor 5). Every field is kept under the
// window lock, which is never held while a reply is awaited.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/task/task.h"

namespace torvane {

class Window {
 public:
  // asks: where DevTools requests go; frame: the frame pipe; machine: the app URL.
  Window(int asks, int frame, std::string machine);

  const std::string& machine() const { return machine_; }
  // Writes one DevTools request, its JSON and a NUL byte, without waiting for a reply; its id. An empty session
  // or method parameters leave the field out.
  int64_t send(const std::string& method, const std::string& session = "");
  // Marks the window relaunching and asks the browser program to close.
  void relaunch();
  bool relaunching();
  // The home tab's DevTools session; "" until the home tab is taken.
  std::string homeSession();

 private:
  std::mutex mu_;
  const int asks_, frame_;
  const std::string machine_;
  int64_t next_ = 0;  // the last id handed out
  std::string session_;
  bool relaunching_ = false;
};

// The window of this process; null outside the mode window.
Window* theWindow();
void publishWindow(std::unique_ptr<Window> w);

// Raised once the home tab is set up.
const Signal& homeReady();
// Raised once the DevTools pipe has closed.
bool windowClosing();
void setWindowClosing();

// The sites file: "sites" in the window's profile folder; "" outside the mode window.
std::string sitesFile();
void setSitesFile(const std::string& path);

// Reloads the home tab whenever the folder changes, until the folder can no longer be watched.
void reloadOnEdits(const std::string& folder);

}  // namespace torvane
