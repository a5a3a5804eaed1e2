#pragma once
// git's credential helper: the desktop app names the program as git's helper for the service, git asks the command
// line, the command line asks the machine server, and the machine server lends the signed-in token only to its
// own user's callers, for the service's host alone.
#include <string>
#include <vector>

#include "base/http/request.h"
#include "places/git_runner.h"

namespace torvane {

// The key of the helper in git's configuration: "credential." and the service URL and ".helper".
std::string helperKey();
// The helper git runs: the program, quoted for git's shell, and "zull credential".
std::string helperValue(const std::string& program);
// One look at the user's global git configuration: true when it names the helper (it did, or now does).
bool vouchOnce(const std::string& program, const GitOpts& opts = {});
// Keeps at the configuration until it names this program as the helper, every 10 s.
void vouch(const GitOpts& opts);
// Starts vouch as a task, for the configuration of the user this process runs for as its environment says now.
void startVouch();

// The command line's "credential" with its operation and what follows: "get" asks the machine server and prints
// its answer; any other operation reads its input away. Always 0.
int credential(const std::vector<std::string>& args);

// The machine server's "/credential": the token, for the service's host, to a caller of this user.
void lend(ResponseWriter& w, Request& r);

}  // namespace torvane
