#include "keeper/os_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/fs/read_whole.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/proc/child.h"
#include "base/proc/found.h"
#include "base/settings.h"
#include "base/text/file_names.h"
#include "base/text/strings.h"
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

std::vector<std::string> tongues() {
  std::string set;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LANG"}) {
    set = envText(name);
    if (!set.empty()) break;
  }
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t colon = set.find(':', at);
    std::string tag = set.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    tag = tag.substr(0, tag.find('.'));
    for (char& c : tag)
      if (c == '_') c = '-';
    out.push_back(tag);
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

namespace {

// The XDG rules take only absolute folders; a relative one is as good as unset.
std::string xdgFolder(const char* name, const std::string& underHome) {
  std::string dir = envText(name);
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = envText("HOME");
  if (home.empty()) return "";
  return home + "/" + underHome;
}

bool entryThere(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Local time as the trash's info files give it: 2006-01-02T15:04:05.
std::string trashTime() { return localNow("%Y-%m-%dT%H:%M:%S"); }

}  // namespace

bool trash(const std::string& path) {
  std::string data = xdgFolder("XDG_DATA_HOME", ".local/share");
  if (data.empty() || path.empty()) return false;
  std::error_code ec;
  std::string whole = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return false;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  std::string name = whole.substr(whole.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string bin = data + "/Trash", files = bin + "/files", info = bin + "/info";
  std::filesystem::create_directories(data, ec);
  for (const std::string& dir : {bin, files, info}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::string free = beside(name, " ", [&](const std::string& n) {
    return entryThere(files + "/" + n) || entryThere(info + "/" + n + ".trashinfo");
  });
  std::string infoPath = info + "/" + free + ".trashinfo";
  std::string text = "[Trash Info]\nPath=" + escapePathText(whole) + "\nDeletionDate=" + trashTime() + "\n";
  // Made exclusively: a trash shared with other programs names each entry once.
  int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool wrote = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  wrote = ::close(fd) == 0 && wrote;
  if (!wrote || ::rename(whole.c_str(), (files + "/" + free).c_str()) != 0) {
    ::unlink(infoPath.c_str());
    return false;
  }
  return true;
}

std::pair<std::string, std::vector<std::string>> chromiumFor(const std::string& program) {
  std::string folder = std::filesystem::path(program).parent_path().string();
  return {(folder.empty() ? "" : folder + "/") + "chromium/zull", processEnv()};
}

std::string selfProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return programAt(self.string());
}

std::string programAt(const std::string& exe) {
  // A program replaced on disk while it runs (an update, a new build) is told as its old path marked deleted: the
  // program now at that path is the one to run.
  constexpr std::string_view gone = " (deleted)";
  if (exe.size() > gone.size() && exe.compare(exe.size() - gone.size(), gone.size(), gone) == 0) {
    std::string path = exe.substr(0, exe.size() - gone.size());
    return access(path.c_str(), X_OK) == 0 ? path : "";
  }
  return exe;
}

std::string unfenced(const std::string& browser) {
  std::string quoted;
  for (char c : browser) {
    if (strchr("\\\"*?[]{}^@", c) && c != 0) quoted += '\\';
    quoted += c;
  }
  return "abi <abi/4.0>,\ninclude <tunables/global>\n\nprofile zull \"" + quoted +
         "\" flags=(unconfined) {\n  userns,\n}\n";
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

// A path as one word of the root shell's command; the system's own path needs no quotes.
std::string shellWord(const std::string& path) {
  if (path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-") == std::string::npos)
    return path;
  return shellQuoted(path);
}

}  // namespace

void unfence(const std::string& program, const FenceFiles& files) {
  std::string restrict;
  if (!readWhole(files.restrict, restrict) || trimSpace(restrict) != "1") return;
  std::error_code ec;
  std::string real = std::filesystem::canonical(program, ec).string();
  if (ec) real = program;
  std::string profile = unfenced(chromiumFor(real).first);
  std::string installed;
  if (readWhole(files.profile, installed) && trimSpace(installed) == trimSpace(profile)) return;
  std::string pkexec = found("pkexec");
  if (pkexec.empty()) return;
  std::string to = shellWord(files.profile);
  ChildSpec job;
  job.program = pkexec;
  job.args = {"/bin/sh", "-c", "cat > " + to + " && chmod 644 " + to + " && apparmor_parser -r " + to};
  job.env = processEnv();
  job.input = profile;
  auto r = runChild(job);
  // pkexec speaks to the user on our standard error; what it said is passed on there.
  if (r && !r->err.empty()) (void)!::write(2, r->err.data(), r->err.size());
}

void openAnew(const std::string& program) {
  if (program.empty()) return;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  // Nothing of ours reaches it: the app makes its own pipes on 3, 4 and 5.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own, so it outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env = processEnv();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, app = "app";
  char* argv[] = {arg0.data(), app.data(), nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    logf("could not start %s anew: %s", program.c_str(), strerror(err));
    return;
  }
  // Reaped when it ends, should this process still be there.
  spawnDetached([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace torvane
