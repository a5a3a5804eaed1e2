/*
 * Numbers and writes requests to the browser program's pipe, and keeps the process-wide state
 * around it. Numbering and writing happen under one window lock, so requests from several threads
 * can't mix their bytes. The folder watcher looks the window up at each edit, so watching may
 * begin before a window is published.
 */
#include "machine/window.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/log.h"
#include "keeper/os_linux.h"

namespace torvane {
namespace {

std::atomic<Window*> published{nullptr};
std::atomic<bool> closing{false};
std::mutex sitesMu;
std::string sites;  // guarded by sitesMu

// A write may take only part of the bytes, so the offset moves by what was taken; an interrupted
// call is tried again from the same offset.
void writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;  // the browser program is gone: its pipe's end says so to the reader
    at += size_t(k);
  }
}

}  // namespace

Window::Window(int asks, int frame, std::string machine) : asks_(asks), frame_(frame), machine_(std::move(machine)) {}

int64_t Window::send(const std::string& method, const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t id = ++next_;
  nlohmann::ordered_json m;
  m["id"] = id;
  m["method"] = method;
  if (!session.empty()) m["sessionId"] = session;
  std::string bytes = toWire(m);
  bytes.push_back('\0');
  writeAll(asks_, bytes);
  return id;
}

void Window::relaunch() {
  {
    // The inner block ends the lock before send takes the same mutex, which would otherwise
    // deadlock. Setting the flag first lets whoever notices the browser closing already see it.
    std::lock_guard<std::mutex> lock(mu_);
    relaunching_ = true;
  }
  send("Browser.close");
}

bool Window::relaunching() {
  std::lock_guard<std::mutex> lock(mu_);
  return relaunching_;
}

std::string Window::homeSession() {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

Window* theWindow() { return published.load(); }

void publishWindow(std::unique_ptr<Window> w) { published = w.release(); }  // lives as long as the process

const Signal& homeReady() {
  // Never destroyed, so a waiter may still use it while the process's other statics are torn down.
  static const Signal* s = new Signal();
  return *s;
}

bool windowClosing() { return closing.load(); }
void setWindowClosing() { closing = true; }

std::string sitesFile() {
  std::lock_guard<std::mutex> lock(sitesMu);
  return sites;
}

void setSitesFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(sitesMu);
  sites = path;
}

void reloadOnEdits(const std::string& folder) {
  bool watching = watchTree(
      folder,
      [] {
        Window* w = theWindow();
        if (!w) return;
        // An edit before the home tab has its session is dropped, not queued.
        std::string session = w->homeSession();
        if (!session.empty()) w->send("Page.reload", session);
      },
      [] { logf("zull's own files are no longer watched"); });
  if (!watching) logf("zull's own files are no longer watched");
}

}  // namespace torvane
