#include "machine/modes.h"

#include <cstdio>

namespace torvane {

static int notBuilt(const char* mode) {
  fprintf(stderr, "torvane: the mode %s is not built yet\n", mode);
  return 2;
}

int ride() { return notBuilt("app"); }
int serveWindow() { return notBuilt("window"); }
int zull(const std::vector<std::string>& args) { return notBuilt("zull"); }

}  // namespace torvane
