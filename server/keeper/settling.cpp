#include "keeper/keeper.h"
#include "places/indexes.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "places/walks.h"

namespace torvane {

void settlePlace(const std::string& owner, const std::string& name) {
  auto id = idByLoc(owner, name);
  if (!id) return;
  settle(*id);
  eachBranch(owner, name, [&](const std::string& n) { settle(*id + "@" + branchOf(n)); });
}

void settleTrees() {
  eachLoc([](const std::string& owner, const std::string& name) {
    if (!name.empty()) settlePlace(owner, name);
  });
}

}  // namespace torvane
