#pragma once
// What a mode that is not here yet says.
#include <cstdio>

namespace torvane {

inline int notBuilt(const char* mode) {
  fprintf(stderr, "torvane: the mode %s is not built yet\n", mode);
  return 2;
}

}  // namespace torvane
