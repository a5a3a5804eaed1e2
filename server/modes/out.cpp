/*
 * Ends with status 2 in each case, silently below two arguments.
 */
#include "modes/modes.h"

#include <cstdio>

namespace torvane {

int outBridge(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  fprintf(stderr, "torvane: the mode out is not built yet\n");
  return 2;
}

}  // namespace torvane
