#pragma once
// The git runner, places as repositories, the place gate and branches.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proc/child.h"
#include "base/result.h"
#include "base/task/task.h"

namespace torvane {

// How one git run goes. The defaults are the runner's own; tests shorten the limit.
struct GitOpts {
  Context ctx;  // cancelling stops git as the limit does
  Clock::duration limit = std::chrono::minutes(10);
  Clock::duration killGrace = std::chrono::seconds(10);  // from the interrupt to the kill
  std::optional<std::string> input;                      // standard input; none: /dev/null
  // Entries put after the process's environment and before "GIT_TERMINAL_PROMPT=0", which always comes last; each
  // of them, and that one, takes the place of the process's own entry of its name.
  std::vector<std::string> env;
};

// The path of git: looked up with found("git"), a candidate counting only when "git --version" succeeds. Kept once
// found; while none is found every call looks again.
std::string gitFound();
// Drops the kept path, so the next run looks again (for tests that put a stand-in on PATH).
void forgetGit();

// Runs git -C FOLDER ARGS... (no -C when the folder is empty) in this process's working folder, with this
// process's environment plus "GIT_TERMINAL_PROMPT=0" so it never prompts. At the limit git (and whatever it
// started) gets an interrupt, and a kill killGrace later. An error only when git can't be started; how it ended is
// in the result.
Result<ChildResult> gitRun(const std::string& folder, const std::vector<std::string>& args, const GitOpts& opts = {});
// The same run, started: the caller pumps its output (to a sink, chunk by chunk) and reaps it.
Result<std::unique_ptr<Child>> gitStart(const std::string& folder, const std::vector<std::string>& args,
                                        const GitOpts& opts = {});
// git ARGS...: its standard output, or an error carrying how it ended and its standard error when it fails.
Result<std::string> gitOut(const std::vector<std::string>& args, const GitOpts& opts = {});
// The same with -C FOLDER in front.
Result<std::string> gitOutAt(const std::string& folder, const std::vector<std::string>& args, const GitOpts& opts = {});
// git -C FOLDER ARGS...: (standard output trimmed of white space, true), or ("", false) when git fails (for
// rev-parse --verify --quiet of a ref: the ref does not exist).
std::pair<std::string, bool> gitAt(const std::string& folder, const std::vector<std::string>& args,
                                   const GitOpts& opts = {});

}  // namespace torvane
