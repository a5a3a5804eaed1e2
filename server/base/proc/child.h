#pragma once
// Child processes: an explicit argument list and an explicit environment, never a shell. Standard input is
// /dev/null unless bytes are given; standard output and error are read together, so a child that fills one pipe
// while we wait on the other never stalls; no other descriptor of ours reaches the child.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/unique_fd.h"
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
  // Standard input is a pipe that the caller feeds itself: it takes the writing end with takeInput (blocking) and
  // writes to it, from another thread while this one pumps. Ignored when input is given.
  bool feedInput = false;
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

// A child's standard output as it comes, one chunk at a time. Answering false stops the child (as cancelling it
// does) and drops whatever else it writes.
using OutSink = std::function<bool(std::string_view bytes)>;

// A child in three steps: spawn starts it, pump moves its bytes (the input in, standard output to a sink or into
// the result, standard error into the result, both drained together) and keeps its limit and its context, reap
// gives how it ended. Dropped before it is reaped, it is stopped and reaped.
class Child {
 public:
  // Starts the child. An error only when it could not be started (or the context was cancelled before the start).
  // A bare program name is looked up in this process's PATH, not in the child's environment.
  static Result<std::unique_ptr<Child>> spawn(const ChildSpec& job);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The writing end of standard input when the job feeds it (feedInput); closing it ends the child's input. Invalid
  // when the job does not feed it or it was taken before.
  UniqueFd takeInput();
  // Pumps until the child has ended and its pipes are done with. Without a sink standard output goes into the
  // result.
  void pump(const OutSink& sink = nullptr);
  // Pumps until the sink has been handed some bytes, or the end; false once there is nothing left to pump.
  bool pumpSome(const OutSink& sink);
  // How the child ended. One that is still running (its pump was left before the end) is stopped first, as when
  // its context is cancelled.
  ChildResult reap();

 private:
  Child() = default;
  bool round(const OutSink& sink, bool& gave);
  void beginStop(Deadline now);
  void signalChild(int sig);
  void reapNow(bool block);

  ChildSpec job_;
  pid_t pid_ = -1;
  UniqueFd inW_, outR_, errR_, pidfd_, wake_;
  uint64_t cancelId_ = 0;
  bool watchCancel_ = false;
  ChildResult res_;
  std::optional<Deadline> limitAt_;
  size_t inAt_ = 0;
  bool exited_ = false, stopping_ = false, killed_ = false, finished_ = false, reaped_ = false;
  Deadline killAt_{}, pipesUntil_{};
  std::string chunk_;
};

// Runs the child to its end and always reaps it: spawn, pump and reap. An error only when it could not be started
// (or the context was cancelled before the start); how it ended is in the result.
Result<ChildResult> runChild(const ChildSpec& job);
// The same with standard output handed to the sink as it comes; the result's out stays empty.
Result<ChildResult> runChild(const ChildSpec& job, const OutSink& sink);

// A copy of this process's environment, in order.
std::vector<std::string> processEnv();

}  // namespace torvane
