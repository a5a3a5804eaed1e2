#pragma once
// The process-wide tables the package start-up makes, for tests over a root of their own.
#include <cstdlib>
#include <string>

#include "base/app_files.h"
#include "places/dot_rules.h"
#include "places/names.h"
#include "places/repos.h"
#include "protocol/names.h"

namespace torvane::testing {

// Points the repositories root at the folder and makes the tables; false when the
// app's Latin letters could not be read.
inline bool startTables(const std::string& repos) {
  setenv("TORVANE_REPOS_DIR", repos.c_str(), 1);
  unsetenv("TORVANE_SRC");
  initPaths();
  makeAccountIndexes();
  makeDotRules();
  makeAppFiles();
  makeNameTables();
  return !loadLatinLetters().has_value();
}

}  // namespace torvane::testing
