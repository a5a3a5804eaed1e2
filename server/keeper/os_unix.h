#pragma once
// Operating-system helpers of the machine side that any Unix shares.
#include <string>
#include <vector>

namespace torvane {

// What the file watch watches for a tree.
struct KeptPaths {
  // The tree, every folder holding a kept file and its ancestors up to the tree, the git folder, and every folder
  // beneath the common git folder's refs (refs included).
  std::vector<std::string> folders;
  std::vector<std::string> files;  // every kept file's full path
};
// Both lists empty when the tree's kept files can't be listed.
KeptPaths keptPaths(const std::string& tree);

}  // namespace torvane
