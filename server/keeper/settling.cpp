/*
 * Settles a place together with its branches, and every named place through a few threads that
 * draw from one shared counter.
 */
#include "keeper/keeper.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "places/indexes.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "places/walks.h"

namespace torvane {

void settlePlace(const std::string& owner, const std::string& name, bool whenFree) {
  auto id = idByLoc(owner, name);
  if (!id) return;
  settle(*id, whenFree);
  eachBranch(owner, name, [&](const std::string& n) { settle(*id + "@" + branchOf(n), whenFree); });
}

void settleTrees() {
  std::vector<std::pair<std::string, std::string>> locs;
  eachLoc([&](const std::string& owner, const std::string& name) {
    if (!name.empty()) locs.emplace_back(owner, name);
  });
  // Places settle apart from one another, each waiting on git runs of its own: a few at a time.
  constexpr size_t kSettlers = 4;
  std::atomic<size_t> next{0};
  auto settleSome = [&] {
    // Each index goes to one thread, so no entry is taken twice.
    for (size_t i; (i = next++) < locs.size();) {
      // An exception leaving a helper thread would end the process; caught here, it costs only the
      // rest of that place.
      try {
        settlePlace(locs[i].first, locs[i].second);
      } catch (const std::exception& e) {
        logf("settle %s/%s: %s", locs[i].first.c_str(), locs[i].second.c_str(), e.what());
      }
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread works too, so three places get two helpers and one place none.
  for (size_t i = 1; i < kSettlers && i < locs.size(); i++) helpers.emplace_back(settleSome);
  settleSome();
  for (auto& t : helpers) t.join();
}

}  // namespace torvane
