#include "modes/modes.h"

#include "modes/not_built.h"

namespace torvane {

int zull(const std::vector<std::string>& args) { return notBuilt("zull"); }

}  // namespace torvane
