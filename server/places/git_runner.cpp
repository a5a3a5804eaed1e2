#include "places/git_runner.h"

namespace torvane {

void settleTrees() {}

}  // namespace torvane
