#pragma once
// Child processes: an explicit argument list and an explicit environment, never a shell. Standard input is
// /dev/null unless bytes are given; standard output and error are read together, so a child that fills one pipe
// while we wait on the other never stalls; no other descriptor of ours reaches the child.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task/task.h"

namespace torvane {

struct ChildSpec {
  // The program to run: a path, or a bare name looked up in this process's PATH.
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // The name the program sees as its argv[0]; empty: the program as given.
  std::string argv0;
  // The whole environment, "NAME=value" entries in order. Empty means an empty environment: nothing is inherited
  // unless the caller copies it (processEnv()).
  std::vector<std::string> env;
  // The working folder; empty: this process's own.
  std::string dir;
  // Bytes for standard input; none: /dev/null.
  std::optional<std::string> input;
  // A process group of its own, so stopping it stops what it started too.
  bool ownGroup = false;
  // Cancelling stops the child the same way the limit does.
  Context ctx;
  // From the start; none: no limit. At the limit the child gets stopSignal, and SIGKILL killGrace later.
  std::optional<Clock::duration> limit;
  int stopSignal = SIGINT;
  Clock::duration killGrace = std::chrono::seconds(10);
  // Once the child has ended, how long to keep reading a pipe that something it started still holds open.
  Clock::duration pipeGrace = std::chrono::seconds(1);
};

struct ChildResult {
  int exitCode = -1;  // the exit status, -1 when a signal ended it
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out, err;
  bool timedOut = false;   // stopped by the limit
  bool cancelled = false;  // stopped because the context was cancelled
  // Exited with 0 of its own accord.
  bool ok() const { return exitCode == 0 && signal == 0 && !timedOut && !cancelled; }
  // "exit status 1", "signal: killed", with the reason it was stopped when it was.
  std::string describe() const;
};

// Runs the child to its end and always reaps it. An error only when it could not be started (or the context was
// cancelled before the start); how it ended is in the result. A bare program name is looked up in this process's
// PATH, not in the child's environment.
Result<ChildResult> runChild(const ChildSpec& job);

// A copy of this process's environment, in order.
std::vector<std::string> processEnv();

}  // namespace torvane
