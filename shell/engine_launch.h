#pragma once
// Starting the engine as our child: explicit argv and environment, a process group of its own, and the
// descriptors it is given placed on the numbers it expects. It dies with the shell: its group is stopped when
// the handle goes, and the kernel kills it should the shell vanish without a word.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/unique_fd.h"
#include "base/result.h"

namespace torvane::shell {

struct LaunchSpec {
  std::string program;            // a path
  std::vector<std::string> args;  // after argv[0]
  std::string argv0;              // empty: the program
  std::vector<std::string> env;   // the whole environment
  // What the child gets: {number in the child, our descriptor}. Every other descriptor but 0, 1 and 2 is closed.
  std::vector<std::pair<int, int>> fds;
  int stdoutFd = -1;  // -1: ours
  int stderrFd = -1;  // -1: ours
  std::string dir;    // the working folder; empty: ours
};

class Launched {
 public:
  static Result<std::unique_ptr<Launched>> launch(const LaunchSpec& plan);
  ~Launched();
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps it when it has ended; true then, with the status kept.
  bool poll();
  // Waits for the end and gives the wait status.
  int wait();
  bool ended() const { return reaped_; }
  int status() const { return status_; }
  // SIGTERM to the whole group, SIGKILL after the grace, and the child reaped; what it started goes with it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  Launched() = default;
  pid_t pid_ = -1;
  bool reaped_ = false, stopped_ = false;
  int status_ = 0;
};

// Marks the descriptors close-on-exec when they are open, so that what a parent handed us on them never reaches
// a child of ours by accident.
void closeOnExec(std::initializer_list<int> fds);

// Makes this process the reaper of what its children leave behind, so the engine's helpers that outlive their
// parent come back to us rather than lingering unreaped under a first process that never waits.
void becomeSubreaper();
// Waits a little for every child of ours that is left; each has been killed by then.
void reapAllChildren();

// Both descriptors open.
bool fdsOpen(int a, int b);

}  // namespace torvane::shell
