#include "keeper/os_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "keeper/os_unix.h"

namespace torvane {
namespace {

// Modify, attribute change, close after write, moved from, moved to, create, delete, delete self, move self.
constexpr uint32_t kWatchMask = 0xFCE;

struct Watch {
  int fd = -1;    // the inotify instance
  int wake = -1;  // an eventfd written when the context is cancelled
  std::map<int, std::string> folders;  // watch number -> folder
};

bool addWatch(Watch& w, const std::string& folder) {
  int wd = inotify_add_watch(w.fd, folder.c_str(), kWatchMask);
  if (wd < 0) return false;
  w.folders[wd] = folder;
  return true;
}

// One batch of event records; false when the watch must end.
bool takeEvents(Watch& w, const char* buf, ssize_t n) {
  for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
    inotify_event ev;
    memcpy(&ev, buf + at, sizeof ev);
    std::string name(buf + at + sizeof ev, ev.len);
    name.resize(strnlen(name.c_str(), name.size()));
    at += ssize_t(sizeof ev) + ev.len;
    if (ev.mask & IN_IGNORED) {
      w.folders.erase(ev.wd);
      continue;
    }
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty()) {
      auto it = w.folders.find(ev.wd);
      if (it != w.folders.end() && !addWatch(w, it->second + "/" + name)) return false;
    }
  }
  // Every watched folder is gone: no event can come any more.
  return !w.folders.empty();
}

}  // namespace

bool watchTree(const std::string& folder, std::function<void()> changed, std::function<void()> ended, Context ctx) {
  auto folders = keptPaths(folder).folders;
  if (folders.empty()) return false;
  auto w = std::make_shared<Watch>();
  w->fd = inotify_init1(IN_CLOEXEC);
  if (w->fd < 0) return false;
  for (const auto& f : folders) {
    if (!addWatch(*w, f)) {
      close(w->fd);
      return false;
    }
  }
  w->wake = eventfd(0, EFD_CLOEXEC);
  if (w->wake < 0) {
    close(w->fd);
    return false;
  }
  try {
    go([w, changed = std::move(changed), ended = std::move(ended), ctx] {
      int wake = w->wake;
      uint64_t stop = ctx.onCancel([wake] {
        uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      });
      std::vector<char> buf(64 * 1024);
      for (;;) {
        pollfd fds[2] = {{w->fd, POLLIN, 0}, {w->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents) break;
        ssize_t n = read(w->fd, buf.data(), buf.size());
        if (n < ssize_t(sizeof(inotify_event))) break;
        bool more = takeEvents(*w, buf.data(), n);
        if (changed) changed();
        if (!more) break;
      }
      // Once removed, the cancel callback has finished or never runs, so the eventfd can close.
      ctx.removeOnCancel(stop);
      close(w->fd);
      close(w->wake);
      if (ended) ended();
    });
  } catch (const std::exception&) {
    close(w->fd);
    close(w->wake);
    return false;
  }
  return true;
}

}  // namespace torvane
