#pragma once
// What is done the Linux way: watching a folder tree for changes.
#include <cstddef>
#include <functional>
#include <string>

#include "base/task/task.h"

namespace torvane {

// Watches a tree with inotify: the folders keptPaths gives, and every folder made or moved into a watched one
// later (in git's own folder, only its refs). Every tree shares the process's one inotify instance and its one
// thread. changed runs once after each batch of events that touched the tree (in git's own folder only HEAD,
// packed-refs and refs count), ended once when the watch stops: a folder made later can't be watched, every
// watched folder is gone, or ctx is cancelled. Both run on the watch's thread. False, and nothing runs, when the watch
// could not start; a folder that could not be watched for want of room is logged once for the process.
bool watchTree(const std::string& folder, std::function<void()> changed, std::function<void()> ended,
               Context ctx = Context::background());

// How many folders the process watches.
size_t watchesHeld();
// Refuses watches past this many folders, as the system does past its limit (for tests).
void capWatches(size_t most);

}  // namespace torvane
