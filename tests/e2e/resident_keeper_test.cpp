// Every place is kept from start-up on: a change written into a place's folder by another program is committed
// with nobody writing through the server or watching the place.
#include <gtest/gtest.h>

#include "places/git_runner.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::eventually;
using testing::Program;
using testing::spit;
using testing::TempDir;

std::string subjectsIn(const std::string& folder) { return gitAt(folder, {"log", "--format=%an %s"}).first; }

TEST(ResidentKeeper, AFileWrittenFromOutsideAfterStartIsCommitted) {
  TempDir dir;
  std::string repos = dir.path() + "/repos";
  std::string notes = repos + "/ann/notes", book = repos + "/ann/book";
  ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", notes}).second);
  ASSERT_TRUE(gitAt(notes, {"config", "torvane.id", "6b0e3c1a-52f4-4d8e-9a7b-1c2d3e4f5a61"}).second);
  ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", book}).second);
  ASSERT_TRUE(gitAt(book, {"config", "torvane.id", "6b0e3c1a-52f4-4d8e-9a7b-1c2d3e4f5a62"}).second);
  testing::spit(repos + "/.users/ann", "token-ann\n");
  // What the settling pass commits says it has reached the place.
  spit(notes + "/left.md", "left behind\n");

  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Program p(testing::kBinary(), {}, {{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", repos}, {"HOME", dir.path()}},
            dir.path());
  ASSERT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
  ASSERT_TRUE(eventually([&] { return subjectsIn(notes) == "ann Add left.md"; })) << p.stderrText();
  ASSERT_TRUE(eventually([&] { return p.stderrText().find("settled:") != std::string::npos; })) << p.stderrText();

  spit(notes + "/from/outside.md", "written by another program\n");
  spit(book + "/chapter.md", "a place with nothing to settle is kept too\n");
  EXPECT_TRUE(eventually([&] { return subjectsIn(notes) == "ann Add from/outside.md\nann Add left.md"; }))
      << subjectsIn(notes) << p.stderrText();
  EXPECT_TRUE(eventually([&] { return subjectsIn(book) == "ann Add chapter.md"; })) << subjectsIn(book);
  EXPECT_EQ(gitAt(notes, {"status", "--porcelain"}).first, "");
  EXPECT_EQ(p.wait(0), -1) << "still serving";
}

}  // namespace
}  // namespace torvane
