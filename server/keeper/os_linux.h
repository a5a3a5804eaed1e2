#pragma once
// What is done the Linux way: watching a folder tree for changes, the user's languages, the desktop trash, the
// browser program and the AppArmor profile it needs, and starting the app again.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// The user's language tags from the first of LANGUAGE, LC_ALL and LANG that is set: split at ":", each cut at its
// first "." with "_" as "-" ("en_US.UTF-8" gives "en-US"). One empty tag when none is set.
std::vector<std::string> tongues();

// Moves the file or folder to the desktop trash (XDG_DATA_HOME, else ~/.local/share, then "Trash"), under its own
// name or the first free one beside it ("a.txt", "a 2.txt", ...), with its ".trashinfo". False, and the path left
// where it was with no info file, when it could not.
bool trash(const std::string& path);

// The browser program beside the program ("chromium/zull" in its folder) and the environment it gets: the whole of
// this process's.
std::pair<std::string, std::vector<std::string>> chromiumFor(const std::string& program);

// The program's own path, links resolved; "" when the system won't say.
std::string selfProgram();
// The program to run for the path the system gives of a running one: a path marked deleted names its replacement
// when there is one, else nothing.
std::string programAt(const std::string& exe);

// The text as one single-quoted word of a POSIX shell, a quote inside it closed, escaped and opened again.
std::string shellQuoted(const std::string& text);

// The AppArmor profile that leaves the browser program unconfined and lets it make user namespaces.
std::string unfenced(const std::string& browser);

// Where unfence looks; the defaults are the system's, tests point them elsewhere.
struct FenceFiles {
  std::string restrict = "/proc/sys/kernel/apparmor_restrict_unprivileged_userns";
  std::string profile = "/etc/apparmor.d/zull";
};
// When the kernel restricts user namespaces and the installed profile is not the browser program's, installs it
// through pkexec (which asks the user). Whatever the outcome, the caller goes on: the browser starts without it.
void unfence(const std::string& program = selfProgram(), const FenceFiles& files = {});

// Starts the program with the one argument "app", without waiting for it.
void openAnew(const std::string& program = selfProgram());

}  // namespace torvane
