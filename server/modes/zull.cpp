#include "modes/modes.h"

#include "machine/zull_line.h"

namespace torvane {

int zull(const std::vector<std::string>& args) { return zullLine(args); }

}  // namespace torvane
