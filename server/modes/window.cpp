#include "modes/modes.h"

#include "modes/not_built.h"

namespace torvane {

int serveWindow() { return notBuilt("window"); }

}  // namespace torvane
