/*
 * Drives git to make, branch, rename, delete and repair the folders that hold places. A name with
 * "@" stands for the working tree of one branch, and baseOf and branchOf split it. startPlace
 * builds on initPlace, then adds settings, id, exclude line and people; mendPlace sends half-made
 * entries down that same path, so its steps have to bear being repeated. syncBranches leans on
 * addBranch and deletePlace to bring branch folders into line after a push. Renaming and deleting
 * hold the gate of the place's id exclusively, and tell watchers through stir and placeNews.
 */
#include "places/place_repos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/fs/atomic.h"
#include "base/fs/read_whole.h"
#include "base/log.h"
#include "base/test_pause.h"
#include "base/settings.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/names.h"
#include "places/news.h"
#include "places/place_gate.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"
#include "places/walks.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

// Drops git's output and keeps only whether it succeeded. Callers that ignore the answer carry on
// past a failed step.
bool gitOK(const std::string& folder, const std::vector<std::string>& args) { return gitAt(folder, args).second; }

// The full "refs/heads/" prefix keeps a tag or a commit id of the same name from passing as a
// branch.
bool refExists(const std::string& folder, const std::string& branch) {
  return gitOK(folder, {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + branch});
}

void stirName(const std::string& owner, const std::string& name) { stir(PlaceLoc{owner, ""}, {name}); }

// For tests only: TORVANE_TEST_PAUSE_MAKING names a step of place making ("folder", "repository", "id" or
// "people"); every making that reaches the end of that step says so on standard error and waits for good, so a
// test can kill the process right there. Unset, as it is outside the tests, nothing waits.
void pauseForTest(const char* step, const std::string& folder) {
  pauseIfAsked("TORVANE_TEST_PAUSE_MAKING", step, "making " + folder + " stopped after its " + step);
}

// With no slash in it, git matches this pattern at every depth of the tree, not just at the top.
constexpr const char* kPutsExcluded = ".zull-put-*";

// Only a line equal to the pattern counts: one with a trailing space, or a longer pattern that
// contains it, is not a match.
bool putsExcluded(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line == kPutsExcluded) return true;
  return false;
}

// lstat does not follow links, so a symbolic link to a folder is not a real one and the start-up
// walk passes it by.
bool realDir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Goes through the common git folder because git reads info/exclude from there for all working
// trees of a repository.
std::string excludeFile(const std::string& folder) { return gitCommonDir(gitDirOf(folder)) + "/info/exclude"; }

}  // namespace

Err initPlace(const std::string& folder) {
  // Only a repository whose top level is this folder counts: a folder inside some
  // other work tree gets a repository of its own.
  auto top = gitAt(folder, {"rev-parse", "--show-toplevel"});
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a path through a symbolic link still
  // matches. If git finds no repository, the first test fails and the folder is made below.
  if (top.second && fs::equivalent(top.first, folder, ec)) return std::nullopt;
  fs::create_directories(folder, ec);
  if (ec) return Error::fromErrorCode(ec, "mkdir " + folder + ": " + ec.message());
  pauseForTest("folder", folder);
  auto made = gitOut({"init", "-q", "-b", "main", "--", folder});
  if (!made) return made.error();
  return std::nullopt;
}

// Safe to repeat on a repository that exists: initPlace leaves it alone, git config replaces a
// value, and the exclude line is added only when missing. A name with "@" is refused because it
// means a branch of a place, not a place.
Result<std::string> startPlace(const std::string& owner, const std::string& name, const std::string& given) {
  std::string folder = placeDir(owner, name);
  if (folder.empty() || name.empty() || name.find('@') != std::string::npos) return Error(noSuchPath);
  std::error_code ec;
  // Both facts must be read before initPlace changes them, since undo decides by them. A folder
  // that held files but no .git loses only the new .git when a later step fails; one that already
  // had a repository loses nothing.
  bool existed = fs::exists(folder, ec);
  bool hadGit = fs::exists(folder + "/.git", ec);
  auto undo = [&] {
    // What this call made goes again; a folder that was there before stays.
    if (!existed) fs::remove_all(folder, ec);
    else if (!hadGit) fs::remove_all(folder + "/.git", ec);
  };
  if (auto err = initPlace(folder)) {
    undo();
    return *err;
  }
  pauseForTest("repository", folder);
  // mendPlace hands in the id it found, so a finished place keeps it; an empty one asks for a new
  // id.
  std::string id = given.empty() ? newID() : given;
  // updateInstead lets a push to the checked-out branch update the files too, and git refuses such
  // a push when the tree has uncommitted changes. Ignoring denyDeleteCurrent lets a push delete
  // the head branch, which syncBranches then replaces. The id is written last, so a repository
  // that got its id here has the other settings as well.
  const std::vector<std::pair<std::string, std::string>> config = {
      {"http.receivepack", "true"},
      {"http.uploadpack", "true"},
      {"receive.denyCurrentBranch", "updateInstead"},
      {"receive.denyDeleteCurrent", "ignore"},
      {"torvane.id", id},
  };
  for (const auto& [key, value] : config) {
    auto set = gitOutAt(folder, {"config", key, value});
    if (!set) {
      undo();
      return set.error();
    }
  }
  pauseForTest("id", folder);
  // The atomic puts' temporaries never reach a commit. Once is enough: a making finished at start-up comes here again.
  std::string exclude = excludeFile(folder), excluded;
  // Opening for append makes a missing file but not a missing folder, so info has to be there
  // first.
  fs::create_directories(fs::path(exclude).parent_path(), ec);
  readWhole(exclude, excluded);
  if (!putsExcluded(excluded)) {
    if (FILE* f = fopen(exclude.c_str(), "a")) {
      // A last line without its newline is closed first, or the pattern would be glued to it:
      // "*.o" becomes "*.o", newline, ".zull-put-*", newline.
      fprintf(f, "%s%s\n", excluded.empty() || excluded.back() == '\n' ? "" : "\n", kPutsExcluded);
      fclose(f);
    }
  }
  pauseForTest("people", folder);
  // Indexed only now, when git has taken every setting: a failure above returns before the id can
  // lead to a folder that undo removed. For the owner "ann" the people entry has the key "ann" and
  // the text "ann own".
  idSet(id, owner, name);
  relines(PlaceLoc{owner, name}, ".people", {{owner, owner + " own"}});
  return id;
}

namespace {

// One entry of an account space, as a killed making may have left it.
void mendPlace(const std::string& owner, const std::string& name) {
  std::string folder = placeDir(owner, name);
  if (folder.empty()) return;
  std::string at = owner + "/" + name;
  struct stat st {};
  if (lstat((folder + "/.git").c_str(), &st) != 0) {
    // Only a .git that is surely absent goes on; any other error, such as a denied access, leaves
    // the entry untouched.
    if (errno != ENOENT) return;
    // Made and killed before its repository: the empty folder only held the name.
    if (::rmdir(folder.c_str()) == 0) {
      logf("start: %s was an empty folder without a repository: removed", at.c_str());
      return;
    }
    // rmdir refuses a folder with something in it, and POSIX allows either of these errors for
    // that. Such a folder goes on to become a place around its files; any other failure leaves it
    // be.
    if (errno != ENOTEMPTY && errno != EEXIST) return;
  } else {
    std::string excluded;
    readWhole(excludeFile(folder), excluded);
    if (!gitID(folder).empty() && putsExcluded(excluded)) return;
    // A git killed while writing leaves its lock, and the same write would then fail for good; none runs yet.
    std::string gitDir = gitDirOf(folder);
    for (const char* lock : {"/config.lock", "/HEAD.lock"}) ::unlink((gitDir + lock).c_str());
  }
  // Read before startPlace so that an id already written is kept; an empty one makes startPlace
  // pick a new id.
  std::string id = gitID(folder);
  auto made = startPlace(owner, name, id);
  if (!made) {
    logf("start: %s was left half made and could not be finished: %s", at.c_str(), made.error().text().c_str());
    return;
  }
  logf("start: %s was left half made: finished as %s", at.c_str(), made->c_str());
}

}  // namespace

// Walks two levels, owners under the root and then names in each owner's space. It has to run
// before any git works on the places, because mendPlace deletes git lock files without asking who
// holds them.
void mendHalfMade() {
  const std::string& root = reposRoot();
  eachIn(
      root, [&](const std::string& n) { return validName(n) && realDir(root + "/" + n); },
      [&](const std::string& owner) {
        std::string space = root + "/" + owner;
        eachIn(
            space, [&](const std::string& n) { return validNamePart(n) && realDir(space + "/" + n); },
            [&](const std::string& name) { mendPlace(owner, name); });
      });
}

void eachBranch(const std::string& owner, const std::string& name,
                const std::function<void(const std::string&)>& visit) {
  std::string base = baseOf(name);
  std::string trees = placeDir(owner, base);
  if (trees.empty()) return;
  eachIn(
      trees + "/.git/trees",
      [&](const std::string& entry) { return validNamePart(entry) && placeExists(owner, base + "@" + entry); },
      [&](const std::string& entry) { visit(base + "@" + entry); });
}

// For "site@draft" the base is "site" and the branch "draft". A branch that exists is checked out
// as it is; a new one starts at the base's head branch. A branch beginning with "-" is refused, as
// git could read it as an option.
Err addBranch(const std::string& owner, const std::string& name) {
  std::string base = baseOf(name), branch = branchOf(name);
  if (!placeExists(owner, base) || !validNamePart(branch) || branch[0] == '-') return Error(noSuchPath);
  std::string folder = placeDir(owner, base), tree = placeDir(owner, name);
  bool ok;
  if (refExists(folder, branch)) {
    ok = gitOK(folder, {"worktree", "add", "--", tree, branch});
  } else {
    ok = gitOK(folder, {"-c", "branch.autoSetupMerge=true", "worktree", "add", "-b", branch, "--", tree,
                        headBranch(owner, base)});
  }
  if (!ok) return Error("no folder for " + branch);
  return std::nullopt;
}

// Works in order: settle which branch is the head, give folders to branches without one, then
// remove folders whose branch is the head or is gone. If the refs can't be listed it stops at
// once, since an empty list would make every branch folder look deleted.
void syncBranches(const std::string& owner, const std::string& name) {
  std::string folder = placeDir(owner, name);
  if (folder.empty()) return;
  auto listedRefs = gitAt(folder, {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
  if (!listedRefs.second) return;
  std::vector<std::string> branches;
  std::istringstream words(listedRefs.first);
  for (std::string w; words >> w;) branches.push_back(w);
  std::set<std::string> listed(branches.begin(), branches.end());
  std::string head = headBranch(owner, name);
  bool headThere = refExists(folder, head);
  for (const auto& b : branches) {
    if (b == head || !validNamePart(b) || b[0] == '-') continue;
    std::string branchName = name + "@" + b;
    // The push deleted the head branch, so the first usable branch takes over. With "main" gone
    // and "draft" and "old" left, "draft" becomes the head and loses its own folder, and "old" is
    // then handled as an ordinary branch.
    if (!headThere) {
      if (placeExists(owner, branchName)) {
        gitOK(folder, {"worktree", "remove", "--force", "--", placeDir(owner, branchName)});
        stirName(owner, branchName);
      }
      gitOK(folder, {"symbolic-ref", "HEAD", "refs/heads/" + b});
      // symbolic-ref moves only HEAD; without the reset the index and the files would still be
      // those of the deleted branch.
      gitOK(folder, {"reset", "--hard", "-q"});
      stirName(owner, name);
      head = b;
      headThere = true;
    } else if (!placeExists(owner, branchName)) {
      if (!addBranch(owner, branchName)) stirName(owner, branchName);
    }
  }
  // The names are gathered first, so that removing folders below does not disturb the walk that
  // finds them.
  std::vector<std::string> trees;
  eachBranch(owner, name, [&](const std::string& n) { trees.push_back(n); });
  for (const auto& n : trees) {
    std::string b = branchOf(n);
    if (b == head) {
      std::error_code ec;
      // Not deletePlace here: that would also run "branch -D" on the head branch. Only the folder
      // goes, and the prune makes git forget the working tree.
      fs::remove_all(placeDir(owner, n), ec);
      gitOK(folder, {"worktree", "prune"});
      stirName(owner, n);
    } else if (!listed.count(b)) {
      // The branch is already gone, so the branch deletion inside fails and is passed over; the
      // folder is what this removes.
      deletePlace(owner, n);
    }
  }
}

// The -f throws away uncommitted changes to tracked files.
void checkoutHead(const std::string& owner, const std::string& name) {
  gitOK(placeDir(owner, name), {"checkout", "-f", "--end-of-options", headBranch(owner, name)});
}

Err renamePlace(const std::string& owner, const std::string& oldName, const std::string& newName) {
  if (newPlaceName(newName) || newName.find('@') != std::string::npos || oldName.find('@') != std::string::npos ||
      !validNamePart(oldName))
    return Error("invalid name");
  if (oldName == newName) return std::nullopt;
  if (placeExists(owner, newName)) return Error("place already exists", ErrorCode::exists);
  auto id = idByLoc(owner, oldName);
  auto lock = lockPlace(id ? *id : "", false);
  // Comes before the move, while the old name still leads to the folder.
  keepPeopleOf(owner, oldName);
  std::error_code ec;
  fs::rename(placeDir(owner, oldName), placeDir(owner, newName), ec);
  if (ec) return Error::fromErrorCode(ec, "rename: " + ec.message());
  if (id) {
    // The index changes only after the folder has moved, so a failed rename leaves the id at the
    // old name.
    idSet(*id, owner, newName);
    placeNews().said(*id, "rename", {{"name", newName}});
  }
  std::string folder = placeDir(owner, newName);
  eachBranch(owner, newName, [&](const std::string& n) {
    std::string b = branchOf(n);
    // Git keeps the places of a repository and its working trees as paths in both directions; the
    // move makes them stale, and repair writes them anew. The walk uses the new name because the
    // old one no longer leads to a folder.
    gitOK(folder, {"worktree", "repair", "--", placeDir(owner, n)});
    if (id) placeNews().said(*id + "@" + b, "rename", {{"name", n}});
    stir(PlaceLoc{owner, ""}, {oldName + "@" + b, n});
  });
  checkoutHead(owner, newName);
  stir(PlaceLoc{owner, ""}, {oldName, newName});
  placeNews().placesMoved();
  return std::nullopt;
}

// Deleting "site" first calls itself for each branch, such as "site@draft", and then removes the
// base. The base has to last until then, because the git commands for a branch run in its folder.
Err deletePlace(const std::string& owner, const std::string& name) {
  std::string folder = placeDir(owner, name);
  if (folder.empty() || name.empty()) return Error(noSuchPath);
  auto id = idByLoc(owner, name);
  auto lock = lockPlace(id ? *id : "", false);
  if (name.find('@') != std::string::npos) {
    std::string baseFolder = placeDir(owner, baseOf(name));
    // The working tree goes before the branch, as git won't delete a branch that is checked out
    // somewhere. --force lets it go even with uncommitted changes.
    gitOK(baseFolder, {"worktree", "remove", "--force", "--", folder});
    gitOK(baseFolder, {"branch", "-D", "--end-of-options", branchOf(name)});
  } else {
    std::vector<std::string> branches;
    eachBranch(owner, name, [&](const std::string& n) { branches.push_back(n); });
    for (const auto& n : branches) deletePlace(owner, n);
    keepPeopleOf(owner, name);
  }
  std::error_code ec;
  // Clears what git left behind, also when git itself failed; a folder that is already gone is no
  // error.
  fs::remove_all(folder, ec);
  if (id && name.find('@') == std::string::npos) idDel(*id);
  stirName(owner, name);
  placeNews().placesMoved();
  return ec ? Error::fromErrorCode(ec, "remove " + name + ": " + ec.message()) : Err();
}

std::string receiving(const std::string& folder) { return gitDirOf(folder) + "/receiving"; }

void unstick(const std::string& owner, const std::string& name) {
  std::string folder = placeDir(owner, name);
  if (folder.empty()) return;
  // A stale index lock goes first: with it in place the reset below would fail.
  removeOlder(gitDirOf(folder) + "/index.lock", std::chrono::system_clock::now());
  struct stat st {};
  std::string marker = receiving(folder);
  // The reset puts tracked files back and the clean removes untracked files and folders, but
  // ignored ones stay. The marker goes last, so a process killed in between does the repair again
  // next time.
  if (stat(marker.c_str(), &st) == 0) {
    gitOK(folder, {"reset", "-q", "--hard"});
    gitOK(folder, {"clean", "-fdq"});
    ::unlink(marker.c_str());
  }
}

}  // namespace torvane
