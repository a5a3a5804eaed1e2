/*
 * Runs git in a folder to commit changes and bring them to the remote "torvane". commitFiles
 * stages first and then asks commitSubject what is staged, which gives both the default message
 * and the answer whether there is anything to commit. push falls back on catchUp, which replays
 * the local commits on the fetched branch. catchUp takes the keepers' git mutexes, which are not
 * recursive, so a thread already holding one must not call push or catchUp.
 */
#include "keeper/commits.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/fs/atomic.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "keeper/keeper.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/repos.h"

namespace torvane {
namespace {

constexpr size_t kSubjectRunes = 72;

// One path is named and more are counted: "Add a.md", but "Add 2 files". Callers pass at least one
// path.
std::string counted(const char* verb, const std::vector<std::string>& paths) {
  if (paths.size() == 1) return std::string(verb) + " " + paths[0];
  return std::string(verb) + " " + std::to_string(paths.size()) + " files";
}

// The "--" makes git read what follows as paths, even one beginning with "-". In the diff, a "--"
// with nothing after it sets no limit.
std::vector<std::string> withPaths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

std::string subjectLine(const std::string& subject) {
  std::string first = subject.substr(0, subject.find('\n'));
  // Trimming before the cut keeps leading blanks from using up the 72.
  return firstRunes(trimSpace(first), kSubjectRunes);
}

std::string commitSubject(const std::string& folder, const std::vector<std::string>& paths) {
  // NUL-separated: each change is its status, then its path (a rename or copy: both, the new one last), never
  // quoted.
  auto diff = gitAt(folder, withPaths({"diff", "--cached", "--name-status", "-z"}, paths));
  if (!diff.second) return "";
  std::vector<std::string> changed, removed;
  bool allAdded = true;
  auto fields = splitOn(diff.first, '\0');
  for (size_t i = 0; i < fields.size();) {
    std::string_view status = fields[i];
    // For the fields "R100", "old.md", "b.md" names is 2, so the path is "b.md" and the walk moves
    // on by three.
    size_t names = !status.empty() && (status[0] == 'R' || status[0] == 'C') ? 2 : 1;
    if (status.empty() || i + names >= fields.size()) break;
    std::string path(fields[i + names]);
    i += names + 1;
    if (status == "D") {
      removed.push_back(path);
    } else {
      changed.push_back(path);
      if (status != "A") allAdded = false;
    }
  }
  // Only removals give "Remove" and only additions "Add"; one added and one removed file give
  // "Edit 2 files".
  if (changed.empty()) return removed.empty() ? "" : counted("Remove", removed);
  if (!removed.empty() || !allAdded) {
    std::vector<std::string> all = changed;
    all.insert(all.end(), removed.begin(), removed.end());
    return counted("Edit", all);
  }
  return counted("Add", changed);
}

bool commitFiles(const std::string& folder, const std::string& who, const std::string& subject,
                 const std::vector<std::string>& given) {
  std::vector<std::string> paths;
  for (const auto& p : given)
    if (!isPutTemporary(p)) paths.push_back(p);
  if (given.empty()) {
    // The exclusion holds even where the repository's own exclude file lacks the temporaries' pattern.
    gitAt(folder, {"add", "-A", "--", ".", ":(exclude,glob)**/.zull-put-*"});
  } else {
    // When only temporaries were given, it must stop here: further down an empty list means
    // everything staged.
    if (paths.empty()) return false;
    std::vector<std::string> there, gone;
    for (const auto& p : paths) {
      // lstat doesn't follow links, so a symlink whose target is missing still counts as there.
      struct stat st {};
      (lstat((folder + "/" + p).c_str(), &st) == 0 ? there : gone).push_back(p);
    }
    // git add refuses its whole list when one path matches nothing, so missing files go to rm
    // instead, where --ignore-unmatch passes over those git never tracked.
    if (!there.empty()) gitAt(folder, withPaths({"add"}, there));
    if (!gone.empty()) gitAt(folder, withPaths({"rm", "-q", "--cached", "--ignore-unmatch"}, gone));
  }
  std::string automatic = commitSubject(folder, paths);
  if (automatic.empty()) return false;
  std::string message = subjectLine(subject);
  if (message.empty()) message = automatic;
  std::vector<std::string> args;
  // These options must stand before "commit" and hold for this run alone; an empty who leaves git
  // its configured identity.
  if (!who.empty()) args = {"-c", "user.name=" + who, "-c", "user.email=" + who + "@" + serviceDomain()};
  args.insert(args.end(), {"commit", "-q", "-m", message});
  // Naming the paths keeps other files that were already staged out of this commit.
  if (!paths.empty()) args = withPaths(std::move(args), paths);
  return gitAt(folder, args).second;
}

bool push(const std::string& folder) {
  if (gitAt(folder, {"push", "-q", "-u", "torvane", "HEAD"}).second) return true;
  return catchUp(folder);
}

bool catchUp(const std::string& folder) {
  auto held = keepersAt(folder);
  // Taking the locks in id order keeps two threads with keepers in common from each waiting for
  // the other.
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  std::vector<std::unique_lock<std::mutex>> locks;
  for (const auto& k : held) locks.emplace_back(k->git);

  if (!gitAt(folder, {"fetch", "-q", "torvane"}).second) return false;
  std::string up = upstreamRef(folder);
  // up..HEAD is what the folder has and the fetched branch lacks. Merges end the attempt because a
  // plain cherry-pick can't replay one; --reverse gives the oldest first, the order in which they
  // must be replayed.
  auto merges = gitAt(folder, {"rev-list", "--merges", up + "..HEAD"});
  auto ahead = gitAt(folder, {"rev-list", "--reverse", up + "..HEAD"});
  if (!merges.second || !ahead.second || !merges.first.empty() || ahead.first.empty()) return false;
  std::vector<std::string> commits;
  std::istringstream lines(ahead.first);
  for (std::string c; lines >> c;) commits.push_back(c);

  auto was = gitAt(folder, {"rev-parse", "HEAD"});
  if (!was.second) return false;
  // --keep refuses to move the branch when that would overwrite uncommitted changes, so the folder
  // is then left as it was.
  if (!gitAt(folder, {"reset", "-q", "--keep", up}).second) return false;
  std::vector<std::string> pick = {"cherry-pick", "--allow-empty"};
  pick.insert(pick.end(), commits.begin(), commits.end());
  if (gitAt(folder, pick).second) return gitAt(folder, {"push", "-q", "torvane", "HEAD"}).second;
  // The abort ends the unfinished pick and goes back to the fetched branch; the reset then returns
  // to the commit noted before the replay.
  gitAt(folder, {"cherry-pick", "--abort"});
  gitAt(folder, {"reset", "-q", "--keep", was.first});
  return false;
}

}  // namespace torvane
