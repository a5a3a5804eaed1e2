#pragma once
// SIGTERM, SIGINT and SIGHUP end the shell in order: the handler only writes the signal's number into a pipe,
// and a watcher woken by it runs the shutdown once, with the exit code 128 plus that number. Each handler puts the
// default action back first, so a second signal of the same kind ends the process at once.
#include <functional>

namespace torvane::shell {

// Installs the handlers and starts the watcher; the shutdown is given the exit code and never returns.
void installSignalShutdown(std::function<void(int code)> shutdown);

// Keeps those three signals off the calling thread, so that they all reach the main one, in order: two sent close
// together would otherwise run on two threads at once and race to be first.
void keepSignalsOffThisThread();

}  // namespace torvane::shell
