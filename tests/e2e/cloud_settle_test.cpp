// The cloud's start-up settles what an earlier run left uncommitted, beside the traffic it serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "places/git_runner.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::Program;
using testing::TempDir;

std::string subjectsIn(const std::string& folder) { return gitAt(folder, {"log", "--format=%an %s"}).first; }

TEST(CloudSettle, WhatAnEarlierRunLeftIsCommittedAtStart) {
  TempDir dir;
  std::string repos = dir.path() + "/repos";
  std::string place = repos + "/ann/notes";
  ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", place}).second);
  ASSERT_TRUE(gitAt(place, {"config", "torvane.id", "3f1c9a52-8d1e-4b7a-9c3e-2a6f0e4d7b11"}).second);
  testing::spit(repos + "/.users/ann", "token-ann\n");
  testing::spit(place + "/left.md", "left behind\n");
  testing::spit(place + "/dir/also.md", "also\n");
  testing::spit(place + "/.zull-put-0123abcd", "a put cut off\n");

  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Program p(TORVANE_BIN, {}, {{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", repos}, {"HOME", dir.path()}}, dir.path());
  ASSERT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (subjectsIn(place).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(subjectsIn(place), "ann Add 2 files") << p.stderrText();
  EXPECT_EQ(gitAt(place, {"ls-tree", "-r", "--name-only", "HEAD"}).first, "dir/also.md\nleft.md");
  EXPECT_EQ(testing::fetch(port, "GET", "/api/nothing").status, 404) << "and it serves meanwhile";
  EXPECT_EQ(p.wait(0), -1);
}

}  // namespace
}  // namespace torvane
