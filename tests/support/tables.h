#pragma once
// The process-wide tables the program's start-up makes, for tests over a root of their own.
#include <cstdlib>
#include <string>

#include "cloud/tables.h"
#include "places/repos.h"

namespace torvane::testing {

// Points the repositories root at the folder and makes the tables; false when the
// app's Latin letters could not be read.
inline bool startTables(const std::string& repos) {
  setenv("TORVANE_REPOS_DIR", repos.c_str(), 1);
  unsetenv("TORVANE_SRC");
  initPaths();
  return !makeTables().has_value();
}

}  // namespace torvane::testing
