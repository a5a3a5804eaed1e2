#include "keeper/os_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "keeper/os_unix.h"
#include "places/git_files.h"

namespace torvane {
namespace {

// Modify, attribute change, close after write, moved from, moved to, create, delete, delete self, move self.
constexpr uint32_t kWatchMask = 0xFCE;

// One watched tree. Its fields are the watcher's, under its lock, but for the callbacks, which never change.
// Its folders are written relative to its root, short enough to need no memory of their own mostly, or absolute
// when they lie outside it.
struct Tree {
  uint64_t id = 0;
  std::string root;    // absolute
  std::string gitDir;  // as its folders are written
  std::function<void()> changed, ended;
  Context ctx;
  std::vector<int> wds;
  uint64_t stop = 0;  // the cancel callback, once registered
  bool done = false;
};

std::string relative(const std::string& root, const std::string& path) {
  if (path == root) return "";
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::string full(const Tree& t, const std::string& folder) {
  if (folder.empty()) return t.root;
  if (folder[0] == '/') return folder;
  return t.root + "/" + folder;
}

struct Owner {
  uint64_t tree;
  std::string folder;
};

// The process's one inotify instance and the thread that reads it, like the socket watcher of the HTTP server.
// A folder watched by several trees (the refs a place shares with its branches) is one watch number with several
// owners.
struct Watcher {
  int fd = -1;
  int wake = -1;  // written when a tree's context is cancelled
  std::mutex mu;
  std::unordered_multimap<int, Owner> owners;  // watch number -> each tree watching it
  size_t watching = 0;                         // distinct watch numbers
  std::unordered_map<uint64_t, std::shared_ptr<Tree>> trees;
  std::vector<std::weak_ptr<Tree>> cancelled;
  uint64_t next = 1;
  size_t most = std::numeric_limits<size_t>::max();
  bool told = false;

  Watcher() {
    fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || wake < 0) {
      logf("watch: no inotify: %m; trees are looked at instead");
      return;
    }
    spawnDetached([this] { loop(); }, 256 * 1024);
  }

  // 0, or the errno of a folder that could not be watched.
  int addLocked(Tree& t, const std::string& path) {
    if (watching >= most) return ENOSPC;
    int wd = inotify_add_watch(fd, path.c_str(), kWatchMask);
    if (wd < 0) return errno;
    auto [from, to] = owners.equal_range(wd);
    if (from == to) watching++;
    for (auto it = from; it != to; ++it)
      if (it->second.tree == t.id) return 0;
    owners.emplace(wd, Owner{t.id, relative(t.root, path)});
    t.wds.push_back(wd);
    return 0;
  }

  // A folder gone before its watch was added: nothing in it to see.
  static bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

  // Said once for the process: past the system's watch limit every further folder fails alike.
  void failedLocked(const std::string& folder, int err) {
    if (told) return;
    told = true;
    logf("watch: cannot watch %s: %s; trees without a watch are looked at instead", folder.c_str(), strerror(err));
  }

  // Drops the tree and the watches nobody else holds. The caller then removes its cancel callback and ends it.
  uint64_t dropLocked(Tree& t) {
    for (int wd : t.wds) {
      auto [from, to] = owners.equal_range(wd);
      if (from == to) continue;
      bool others = false;
      for (auto it = from; it != to;) {
        if (it->second.tree == t.id) {
          it = owners.erase(it);
        } else {
          others = true;
          ++it;
        }
      }
      if (!others) {
        watching--;
        inotify_rm_watch(fd, wd);
      }
    }
    t.wds.clear();
    t.done = true;
    trees.erase(t.id);
    uint64_t stop = t.stop;
    t.stop = 0;
    return stop;
  }

  static void finish(const std::shared_ptr<Tree>& t, uint64_t stop) {
    // Once removed, the cancel callback has finished or never runs.
    if (stop) t->ctx.removeOnCancel(stop);
    if (t->ended) t->ended();
  }

  // Which trees a batch of event records touched, and which it ended.
  void takeLocked(const char* buf, ssize_t n, std::vector<std::shared_ptr<Tree>>& touched,
                  std::vector<std::shared_ptr<Tree>>& ending) {
    auto touch = [&](const std::shared_ptr<Tree>& t) {
      for (const auto& s : touched)
        if (s == t) return;
      touched.push_back(t);
    };
    auto end = [&](const std::shared_ptr<Tree>& t) {
      for (const auto& s : ending)
        if (s == t) return;
      ending.push_back(t);
    };
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      memcpy(&ev, buf + at, sizeof ev);
      std::string name(buf + at + sizeof ev, ev.len);
      name.resize(strnlen(name.c_str(), name.size()));
      at += ssize_t(sizeof ev) + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        // Events were lost: every tree may have changed.
        for (const auto& [id, t] : trees) touch(t);
        continue;
      }
      auto [from, to] = owners.equal_range(ev.wd);
      if (from == to) continue;
      if (ev.mask & IN_IGNORED) {
        for (auto it = from; it != to; ++it) {
          auto t = trees.find(it->second.tree);
          if (t == trees.end()) continue;
          std::erase(t->second->wds, ev.wd);
          touch(t->second);
          // Every watched folder of the tree is gone: no event can come any more.
          if (t->second->wds.empty()) end(t->second);
        }
        owners.erase(from, to);
        watching--;
        continue;
      }
      bool newFolder = (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty();
      // Copied: watching a new folder adds to the table.
      std::vector<Owner> mine;
      for (auto it = from; it != to; ++it) mine.push_back(it->second);
      for (const auto& [id, folder] : mine) {
        auto t = trees.find(id);
        if (t == trees.end()) continue;
        auto tree = t->second;
        // In git's own folder only what the keeper stamps counts; the index and the logs change on every run.
        bool inGit = folder == tree->gitDir;
        if (inGit && !name.empty() && name != "HEAD" && name != "packed-refs" && name != "refs") continue;
        if (newFolder) {
          std::string path = full(*tree, folder) + "/" + name;
          int err = addLocked(*tree, path);
          if (err && !vanished(err)) {
            failedLocked(path, err);
            end(tree);
          }
        }
        touch(tree);
      }
    }
  }

  void loop() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logf("watch: poll: %m");
        return;
      }
      std::vector<std::shared_ptr<Tree>> touched, ending;
      std::vector<std::pair<std::shared_ptr<Tree>, uint64_t>> ended;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (fds[1].revents) {
          uint64_t v;
          (void)!read(wake, &v, sizeof v);
          for (const auto& weak : cancelled)
            if (auto t = weak.lock(); t && !t->done) ending.push_back(t);
          cancelled.clear();
        }
        if (fds[0].revents) {
          ssize_t n = read(fd, buf.data(), buf.size());
          if (n > 0) takeLocked(buf.data(), n, touched, ending);
        }
        for (const auto& t : ending)
          if (!t->done) ended.emplace_back(t, dropLocked(*t));
      }
      for (const auto& t : touched)
        if (!t->done && t->changed) t->changed();
      for (const auto& [t, stop] : ended) finish(t, stop);
    }
  }
};

Watcher& watcher() {
  static Watcher* w = new Watcher();  // lives for the process; its thread never ends
  return *w;
}

}  // namespace

bool watchTree(const std::string& folder, std::function<void()> changed, std::function<void()> ended, Context ctx) {
  auto folders = keptPaths(folder).folders;
  if (folders.empty()) return false;
  Watcher& w = watcher();
  if (w.fd < 0) return false;
  auto t = std::make_shared<Tree>();
  t->root = std::filesystem::absolute(folder).lexically_normal().string();
  while (t->root.size() > 1 && t->root.back() == '/') t->root.pop_back();
  t->gitDir = relative(t->root, gitDirOf(folder));
  t->changed = std::move(changed);
  t->ended = std::move(ended);
  t->ctx = ctx;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    t->id = w.next++;
    for (const auto& f : folders) {
      int err = w.addLocked(*t, f);
      if (!err || (Watcher::vanished(err) && f != folder)) continue;
      if (!Watcher::vanished(err)) w.failedLocked(f, err);
      w.dropLocked(*t);
      return false;
    }
    w.trees[t->id] = t;
  }
  std::weak_ptr<Tree> weak = t;
  Watcher* at = &w;
  // Ends the tree on the watch's thread, so ended never runs on the thread that cancels.
  uint64_t stop = ctx.onCancel([at, weak] {
    {
      std::lock_guard<std::mutex> lock(at->mu);
      at->cancelled.push_back(weak);
    }
    uint64_t one = 1;
    (void)!write(at->wake, &one, sizeof one);
  });
  bool gone;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    gone = t->done;
    if (!gone) t->stop = stop;
  }
  // Ended before the callback was in place: nothing will remove it but this.
  if (gone) ctx.removeOnCancel(stop);
  return true;
}

size_t watchesHeld() {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.watching;
}

void capWatches(size_t most) {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mu);
  w.most = most;
}

}  // namespace torvane
