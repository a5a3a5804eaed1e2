#pragma once
// `torvane window` started as the mode app starts it: pipes on descriptors 3 (DevTools asks), 4 (DevTools answers)
// and 5 (the frame pipe). The test keeps the other ends: closing answers ends the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace torvane::testing {

inline std::unique_ptr<Program> startWindow(const std::map<std::string, std::string>& env, const std::string& workdir,
                                            int& asksFd, int& answersFd, int& frameFd) {
  int asks[2], answers[2], frame[2];
  EXPECT_EQ(pipe2(asks, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(frame, O_CLOEXEC), 0);
  auto p = std::make_unique<Program>(kBinary(), std::vector<std::string>{"window"}, env, workdir, "",
                                     std::map<int, int>{{3, asks[1]}, {4, answers[0]}, {5, frame[1]}});
  close(asks[1]);
  close(answers[0]);
  close(frame[1]);
  asksFd = asks[0];
  answersFd = answers[1];
  frameFd = frame[0];
  return p;
}

}  // namespace torvane::testing
