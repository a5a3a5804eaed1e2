#pragma once
// The engine: Debian's chromium, started as our child with its DevTools pipe on descriptors 3 (its input) and 4
// (its output), driven over that pipe. The shell never links the engine; it translates its own command line into
// the engine's, adding what keeps a print sealed.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/command_line.h"
#include "shell/devtools_pipe.h"
#include "shell/engine_launch.h"
#include "shell/headless_switches.h"

namespace torvane::shell {

// The engine's program: TORVANE_ENGINE when set; for headless work the engine's own headless build when it is
// there; else the full browser. `headlessFlag` is set when the program needs "--headless" to run without a window.
struct EngineProgram {
  std::string path;
  bool headlessFlag = false;
};
EngineProgram engineProgram(bool headless);

// The engine's arguments for the shell's command line (already checked), without the pages to open.
// `profile` is the folder the engine keeps its state in.
// Headless, it always draws off screen and without the GPU unless told how to use one; windowed, it picks the
// display platform from the environment (`env` as NAME=value entries).
std::vector<std::string> engineArgs(const CommandLine& cl, const HeadlessBrowserOptions& options,
                                    const EngineProgram& program, const std::string& profile, bool asRoot,
                                    bool headless = true, const std::vector<std::string>& env = {});

// The display platform of a windowed start: "wayland" or "x11".
std::string ozonePlatformFor(const CommandLine& cl, const std::vector<std::string>& env);

class Engine {
 public:
  // Starts the engine with the arguments (pages last) and opens its pipe.
  static Result<std::unique_ptr<Engine>> start(const EngineProgram& program, const std::vector<std::string>& args);
  ~Engine();

  // The pipe as a client of our own; made on first use.
  DevToolsPipe& pipe();
  // The pipe's two ends for a client elsewhere (we write to the first, read from the second); the pipe() client
  // is never made then.
  std::pair<UniqueFd, UniqueFd> takeRawPipe() { return {std::move(inW_), std::move(outR_)}; }
  Launched& process() { return *proc_; }
  // Asks the engine to close, waits a little, then stops its group.
  void close();

 private:
  Engine() = default;
  std::unique_ptr<Launched> proc_;
  UniqueFd inW_, outR_;
  std::unique_ptr<DevToolsPipe> pipe_;
};

// This process's environment, in order.
std::vector<std::string> ownEnv();

}  // namespace torvane::shell
