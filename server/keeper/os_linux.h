#pragma once
// What is done the Linux way: watching a folder tree for changes.
#include <functional>
#include <string>

#include "base/task/task.h"

namespace torvane {

// Watches a tree with inotify: the folders keptPaths gives, and every folder made or moved into a watched one
// later. changed runs once after each batch of events, ended once when the watch stops: a read or a new watch
// fails, every watched folder is gone, or ctx is cancelled. Both run on the watch's own task. False, and nothing
// runs, when the watch could not start.
bool watchTree(const std::string& folder, std::function<void()> changed, std::function<void()> ended,
               Context ctx = Context::background());

}  // namespace torvane
