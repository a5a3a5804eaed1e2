/*
 * Gathers the folders and files to watch for a tree, climbing from each kept file and then adding
 * the git folder and refs.
 */
#include "keeper/os_unix.h"

#include <filesystem>
#include <set>

#include "keeper/keeper.h"
#include "places/git_files.h"

namespace fs = std::filesystem;

namespace torvane {

KeptPaths keptPaths(const std::string& tree) {
  KeptPaths out;
  auto files = keptFiles(tree);
  if (!files) return out;
  std::set<std::string> seen = {tree};
  out.folders.push_back(tree);
  for (const auto& f : *files) {
    std::string full = tree + "/" + f;
    out.files.push_back(full);
    // The length test ends a climb that never meets the tree's own spelling: for "/t/", the file
    // "/t//f" has the parent "/t".
    for (fs::path up = fs::path(full).parent_path(); up.string() != tree && up.string().size() > tree.size();
         up = up.parent_path()) {
      // A folder seen before brought its ancestors with it: after a/b/x, the file a/c/y adds a/c
      // and stops at a.
      if (!seen.insert(up.string()).second) break;
      out.folders.push_back(up.string());
    }
  }
  std::string gitDir = gitDirOf(tree);
  out.folders.push_back(gitDir);
  std::error_code ec;
  std::string refs = gitCommonDir(gitDir) + "/refs";
  if (fs::is_directory(refs, ec)) {
    out.folders.push_back(refs);
    // The walk's own order; nothing reads the folders in order.
    for (fs::recursive_directory_iterator it(refs, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) out.folders.push_back(it->path().string());
    }
  }
  return out;
}

}  // namespace torvane
