#pragma once
// Runs git in a folder for a test that needs it to succeed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "places/git_runner.h"

namespace torvane::testing {

// Standard output of git ARGS in the folder; a failed run fails the test.
inline std::string git(const std::string& folder, const std::vector<std::string>& args) {
  auto out = gitAt(folder, args);
  EXPECT_TRUE(out.second) << "git " << (args.empty() ? "" : args[0]) << " in " << folder;
  return out.first;
}

// Stages everything in the folder and commits it as a test author; the new head.
inline std::string commitAll(const std::string& folder, const std::string& subject) {
  git(folder, {"add", "-A"});
  git(folder, {"-c", "user.email=t@t.io", "-c", "user.name=t", "commit", "-q", "-m", subject});
  return git(folder, {"rev-parse", "HEAD"});
}

}  // namespace torvane::testing
