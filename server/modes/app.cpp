/*
 * Ends with notBuilt's status 2, after its line on standard error.
 */
#include "modes/modes.h"

#include "modes/not_built.h"

namespace torvane {

int ride() { return notBuilt("app"); }

}  // namespace torvane
