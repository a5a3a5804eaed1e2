/*
 * Checks how a program's full path is found by name: first through the folders on PATH, then
 * through a fixed list of program folders, two of them under HOME. Each test builds small script
 * files in a temporary folder, and the tests that search point PATH at them before they call
 * found(). The environment belongs to the whole process, so the fixture saves both variables
 * before a test and restores them afterwards.
 */
#include "base/proc/found.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace torvane {
namespace {

// PATH and HOME point into a fresh folder for each test and are put back after.
class Found : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PATH", "HOME"}) {
      const char* old = getenv(v);
      // A variable that was not set is kept as nullopt, so TearDown unsets it again instead of
      // leaving it as an empty string.
      saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
    }
    setenv("HOME", (tmp_.path() + "/home").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  // Makes the folder and its parents below the temporary one: for home/.local/bin it calls mkdir
  // on home, home/.local and home/.local/bin. The result of mkdir is ignored, so asking for a
  // folder that exists does no harm.
  std::string dir(const std::string& name) {
    std::string p = tmp_.path() + "/" + name;
    for (size_t at = tmp_.path().size() + 1; at <= p.size(); ++at)
      if (at == p.size() || p[at] == '/') mkdir(p.substr(0, at).c_str(), 0755);
    return p;
  }
  std::string program(const std::string& folder, const std::string& name, mode_t mode = 0755) {
    std::string p = dir(folder) + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n";
    // chmod sets the exact mode, which the umask would otherwise trim when the file is created.
    chmod(p.c_str(), mode);
    return p;
  }
  testing::TempDir tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Found, FirstExecutableFileOnPath) {
  program("a", "tool", 0644);                 // not executable
  mkdir((dir("b") + "/tool").c_str(), 0755);  // a folder, not a file
  std::string want = program("c", "tool");
  program("d", "tool");
  // The empty entries, at the front and between b and c, are passed over. Then a holds a file
  // without execute permission and b a folder of that name, so c wins and d is not needed.
  setenv("PATH", (":" + dir("a") + ":" + dir("b") + "::" + dir("c") + ":" + dir("d")).c_str(), 1);
  EXPECT_EQ(found("tool"), want);
  EXPECT_EQ(found("other"), "");
}

TEST_F(Found, ProgramFoldersComeAfterPath) {
  std::string inHome = program("home/.local/bin", "tool");
  std::string npm = program("home/.npm-global/bin", "tool2");
  setenv("PATH", dir("empty").c_str(), 1);
  EXPECT_EQ(found("tool"), inHome);
  EXPECT_EQ(found("tool2"), npm);
  std::string onPath = program("p", "tool");
  setenv("PATH", dir("p").c_str(), 1);
  EXPECT_EQ(found("tool"), onPath);
  auto dirs = programDirs();
  std::vector<std::string> want{tmp_.path() + "/home/.local/bin", tmp_.path() + "/home/.npm-global/bin",
                                "/opt/homebrew/bin", "/usr/local/bin"};
  // This is also the search order, and the last two folders are listed whether or not they exist.
  EXPECT_EQ(dirs, want);
}

// A candidate that fails the check ends the search of its list; the next list is still searched.
TEST_F(Found, FailedCheckSkipsTheRestOfThatList) {
  std::string first = program("p1", "tool");
  program("p2", "tool");
  std::string inHome = program("home/.local/bin", "tool");
  setenv("PATH", (dir("p1") + ":" + dir("p2")).c_str(), 1);
  std::vector<std::string> asked;
  auto rejectFirst = [&](const std::string& p) {
    asked.push_back(p);
    return p != first;
  };
  EXPECT_EQ(found("tool", rejectFirst), inHome);
  // The check saw two paths: p1's tool was refused, p2's was not offered, and the search went on
  // in the home folder.
  EXPECT_EQ(asked, (std::vector<std::string>{first, inHome}));
  EXPECT_EQ(found("tool", [](const std::string&) { return false; }), "");
  EXPECT_EQ(found("tool", [](const std::string&) { return true; }), first);
}

TEST_F(Found, NamesAndFoldersThatCouldEscape) {
  program("p/sub", "tool");
  setenv("PATH", dir("p").c_str(), 1);
  // The file p/sub/tool exists, so joining the name to the PATH entry would find it. The slash in
  // the name is what rules it out.
  EXPECT_EQ(found("sub/tool"), "");
  EXPECT_EQ(found(""), "");
  // A relative PATH entry would resolve against the working folder; it is never searched.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From inside the temporary folder rel/reltool can really be reached, so an empty answer shows
  // that the entry was skipped. The old working folder is put back before the result is checked.
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  program("rel", "reltool");
  setenv("PATH", "rel", 1);
  std::string got = found("reltool");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(got, "");
}

TEST_F(Found, NoHomeLeavesOutTheHomeFolders) {
  unsetenv("HOME");
  EXPECT_EQ(programDirs(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

}  // namespace
}  // namespace torvane
