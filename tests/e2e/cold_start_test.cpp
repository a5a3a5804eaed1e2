// A cold start on a prepared root: the indexes are rebuilt and owners' lines repaired.
#include <gtest/gtest.h>
#include "support/files.h"

#include <filesystem>
#include <fstream>

#include "support/http_client.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::Program;
using testing::TempDir;

using testing::slurp;

TEST(ColdStart, IndexesAccountsAndListsOwners) {
  TempDir dir;
  std::string root = dir.path() + "/repos";
  std::filesystem::create_directories(root + "/.users");
  std::filesystem::create_directories(root + "/.cache");
  std::filesystem::create_directories(root + "/ann");
  std::ofstream(root + "/.users/ann") << "tok-of-ann\n";
  std::ofstream(root + "/.users/ann.email") << "Ann@Example.org\n";
  auto [st, err] = testing::runProgram("/usr/bin/git", {"init", "-q", root + "/ann/notes"}, {}, dir.path());
  ASSERT_EQ(st, 0) << err;
  std::ofstream(root + "/ann/notes/.git/config", std::ios::app)
      << "[torvane]\n\tid = 0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00\n";
  std::string notes = root + "/ann/notes";
  std::ofstream(notes + "/a.md") << "kept\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-C", notes, "add", "a.md"},
        {"-C", notes, "-c", "user.name=t", "-c", "user.email=t@t.io", "commit", "-qm", "x"}}) {
    auto [gs, ge] = testing::runProgram("/usr/bin/git", args, {}, dir.path());
    ASSERT_EQ(gs, 0) << ge;
  }
  // A receive that a killed process cut off, and its stale index lock.
  std::ofstream(notes + "/a.md") << "half a push\n";
  std::ofstream(notes + "/stray") << "x";
  std::ofstream(notes + "/.git/receiving") << "";
  std::ofstream(notes + "/.git/index.lock") << "";
  std::filesystem::last_write_time(notes + "/.git/index.lock",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // The account space already lists its owner: that file must not be rewritten.
  std::ofstream(root + "/ann/.people") << "ann own\nbob view\n";
  auto before = std::filesystem::last_write_time(root + "/ann/.people");

  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Program p(testing::kBinary(), {}, {{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", root}, {"HOME", dir.path()}},
            dir.path());
  ASSERT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
  EXPECT_EQ(slurp(root + "/ann/notes/.git/backstage/.people"), "ann own\n");
  EXPECT_EQ(slurp(notes + "/a.md"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(notes + "/stray"));
  EXPECT_FALSE(std::filesystem::exists(notes + "/.git/receiving"));
  // The stale lock is gone; the settling that runs beside the traffic may hold a fresh one of its own.
  std::error_code ec;
  auto lockTime = std::filesystem::last_write_time(notes + "/.git/index.lock", ec);
  EXPECT_TRUE(ec || lockTime > std::filesystem::file_time_type::clock::now() - std::chrono::minutes(30));
  EXPECT_EQ(slurp(root + "/ann/.people"), "ann own\nbob view\n");
  EXPECT_EQ(std::filesystem::last_write_time(root + "/ann/.people"), before);
  // The token file was read: the signed-in route passes its guard.
  testing::Answer a;
  for (int i = 0; i < 100 && a.status == 0; i++) {
    a = testing::fetch(port, "POST", "/api/voice/ear", "Authorization: tok-of-ann\r\n");
    if (a.status == 0) usleep(50000);
  }
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(testing::fetch(port, "POST", "/api/voice/ear", "Authorization: tok-of-bob\r\n").status, 401);
  // A place the anonymous caller may not see and one that is not there answer alike.
  testing::Answer hidden = testing::fetch(port, "GET", "/~/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/a.md");
  testing::Answer missing = testing::fetch(port, "GET", "/~/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e01/a.md");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(hidden.body, missing.body);
}

}  // namespace
}  // namespace torvane
