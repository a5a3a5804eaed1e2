/*
 * One detached thread waits on an epoll instance and runs the stored callback when a watched
 * socket's peer hangs up. Callbacks sit in a mutex-guarded map under the id that their epoll event
 * carries. Each is taken out before it runs, so it runs at most once.
 */
#include "base/http/hangup.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/task/task.h"

namespace torvane {
namespace {

struct Watcher {
  int ep = -1;
  std::mutex mu;
  std::unordered_map<uint64_t, std::function<void()>> calls;
  uint64_t next = 1;

  Watcher() {
    ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      logf("http: epoll: %m");
      return;
    }
    spawnDetached([this] { loop(); }, 256 * 1024);
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; i++) {
        std::function<void()> fn;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto it = calls.find(events[i].data.u64);
          // The watch may have been stopped after epoll_wait returned its event.
          if (it == calls.end()) continue;
          fn = std::move(it->second);
          calls.erase(it);
        }
        // Called without the lock, so fn may itself start or stop watches.
        fn();
      }
    }
  }
};

Watcher& watcher() {
  static Watcher* w = new Watcher();  // lives for the process; its thread never ends
  return *w;
}

}  // namespace

uint64_t watchHangup(int fd, std::function<void()> fn) {
  Watcher& w = watcher();
  if (w.ep < 0) return 0;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    id = w.next++;
    // Stored before the fd is added: a hangup may be reported at once, and the loop drops ids it
    // cannot find.
    w.calls.emplace(id, std::move(fn));
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard<std::mutex> lock(w.mu);
    w.calls.erase(id);
    return 0;
  }
  return id;
}

void stopHangupWatch(int fd, uint64_t id) {
  if (id == 0) return;
  Watcher& w = watcher();
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.calls.erase(id);
  }
  // One-shot only disarms the fd, so it is removed even after its callback ran.
  epoll_ctl(w.ep, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace torvane
