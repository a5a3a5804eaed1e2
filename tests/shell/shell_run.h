/*
 * A ShellRun fills in a launch plan and starts the child in its constructor, which also opens the
 * two output files. wait() then polls until the child ends or time runs out, stops it in the
 * latter case, and reads both files into a Ran; runShell() does the two steps at once for
 * kShell(). A failed launch leaves proc_ null, which shows as started() being false and as status
 * -1 from wait(). descendants() and running() look at /proc and so need Linux.
 */
#pragma once
// Runs the built browser program, or a stand-in, through the shell's own launcher, with standard output and error
// kept in files so that a long run never stalls on a full pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/engine_launch.h"
#include "support/process.h"

namespace torvane::testing {

inline std::string kShell() { return ZULL_SHELL_BIN; }

inline bool haveEngine() {
  return access("/usr/lib/chromium/chromium-headless-shell", X_OK) == 0 ||
         access("/usr/lib/chromium/chromium", X_OK) == 0;
}

// A file that can't be opened gives an empty string, just as an empty file does.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int status = -1;  // the exit code; 128 + the signal when one ended it; -1 when it did not end in time
  std::string out, err;
};

class ShellRun {
 public:
  ShellRun(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
           std::map<std::string, std::string> env = {}, std::vector<std::pair<int, int>> fds = {}) {
    // The counter is shared by every run in the process, so two runs in one folder don't truncate
    // each other's files: the first gets run-0.out and run-0.out.err, the next run-1.out.
    outPath_ = dir + "/run-" + std::to_string(counter()++) + ".out";
    errPath_ = outPath_ + ".err";
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    shell::LaunchSpec plan;
    plan.program = program;
    plan.args = args;
    // These defaults fill only the names the caller left out. HOME and TMPDIR point into dir, so
    // files the program puts there stay within the run's own folder.
    if (!env.count("PATH")) env["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    if (!env.count("HOME")) env["HOME"] = dir;
    if (!env.count("TMPDIR")) env["TMPDIR"] = dir;
    for (const auto& [k, v] : env) plan.env.push_back(k + "=" + v);
    plan.fds = std::move(fds);
    plan.stdoutFd = out;
    plan.stderrFd = err;
    plan.dir = dir;
    auto l = shell::Launched::launch(plan);
    close(out);
    close(err);
    if (l) proc_ = std::move(*l);
  }

  bool started() const { return proc_ != nullptr; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  Ran wait(int timeoutMs = 60000) {
    Ran r;
    if (!proc_) return r;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The child is polled before the clock is read, so even a timeout of zero looks at it once.
    while (!proc_->poll() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (proc_->ended()) {
      int st = proc_->status();
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
      // Stopped before the files are read, so a run that timed out still returns what it wrote,
      // with status left at -1.
      proc_->stop();
    }
    r.out = slurp(outPath_);
    r.err = slurp(errPath_);
    return r;
  }
  std::string errSoFar() const { return slurp(errPath_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::unique_ptr<shell::Launched> proc_;
  std::string outPath_, errPath_;
};

inline Ran runShell(const std::vector<std::string>& args, const std::string& dir, int timeoutMs = 60000,
                    std::map<std::string, std::string> env = {}) {
  ShellRun run(kShell(), args, dir, std::move(env));
  return run.wait(timeoutMs);
}

// The processes below pid, at any depth, as /proc shows them now.
inline std::set<pid_t> descendants(pid_t pid) {
  std::set<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    // The kernel lists children by the thread that made them, so each task folder is read. With
    // ec, a process that has already gone gives an empty range instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t c;
      while (in >> c) {
        if (out.insert(c).second) todo.push_back(c);
      }
    }
  }
  return out;
}

// Running, that is: there and not a zombie.
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The program name stands in parentheses and may hold spaces or a ')' itself, so the last one is
  // sought. In "7 (sh) S 1" it is at 5, and the state letter two further on, at 7.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace torvane::testing
