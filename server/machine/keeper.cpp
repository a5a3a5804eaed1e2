#include "machine/keeper.h"

namespace torvane {

// Until the keepers are built no id has a keeper.
std::shared_ptr<Keeper> attend(const std::string& id, const std::function<void(Keeper&)>& change) { return nullptr; }

}  // namespace torvane

namespace torvane {

void settle(const std::string& id) {
  if (!attend(id)) return;
}

}  // namespace torvane
