// The machine's folders, the desktop folder's note and guide, and the small file and program helpers beside them.
#include "machine/machine_files.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/atomic.h"
#include "base/fs/unique_fd.h"
#include "fakes/scoped_env.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "support/files.h"
#include "support/listening.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Listening;
using testing::ScopedEnv;
using testing::modeOf;
using testing::slurp;
using testing::spit;
using testing::TempDir;

unsigned masked(unsigned mode) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~unsigned(mask);
}

// A port that nothing listens on any more.
std::string staleURL() {
  Listening gone;
  std::string url = gone.url();
  return url;
}

struct FolderCase {
  std::optional<std::string> cache, config;
  std::string url, wantCache, wantProfile;
};

TEST(MachineFolders, FollowTheXdgRules) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  const std::vector<FolderCase> cases = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:7333", home + "/.cache/zull/voice/x",
       home + "/.config/zull/window-7333"},
      {"/xdg/cache", "/xdg/config", "https://127.0.0.1:40123/app", "/xdg/cache/zull/voice/x",
       "/xdg/config/zull/window-40123"},
      {"", "", "http://[::1]:8080", home + "/.cache/zull/voice/x", home + "/.config/zull/window-8080"},
      // Relative folders are no folders to the XDG rules.
      {"rel/cache", "rel/config", "http://[::1]", home + "/.cache/zull/voice/x", home + "/.config/zull/window-"},
      {std::nullopt, std::nullopt, "not a url", home + "/.cache/zull/voice/x", home + "/.config/zull/window-"},
      {std::nullopt, std::nullopt, "http://host:port", home + "/.cache/zull/voice/x", home + "/.config/zull/window-"},
      {std::nullopt, std::nullopt, "http://me:secret@host", home + "/.cache/zull/voice/x",
       home + "/.config/zull/window-"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HOME", home);
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {{"XDG_CACHE_HOME", &c.cache},
                                                                              {"XDG_CONFIG_HOME", &c.config}};
    for (const auto& [name, value] : vars) {
      if (*value) {
        env.set(name, **value);
      } else {
        env.unset(name);
      }
    }
    EXPECT_EQ(torvaneDir(), home + "/Torvane");
    EXPECT_EQ(zullCache({"voice", "x"}), c.wantCache) << c.cache.value_or("-");
    EXPECT_EQ(zullCache(), c.wantCache.substr(0, c.wantCache.size() - std::string("/voice/x").size()));
    EXPECT_EQ(windowProfile(c.url), c.wantProfile) << c.url << " " << c.config.value_or("-");
  }
}

class MachineNote : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path() + "/home");
    env.unset("TORVANE_SRC");
    makeAppFiles();
    note = dir.path() + "/home/Torvane/.machine";
  }
  void TearDown() override { setMachineURL(""); }
  TempDir dir;
  ScopedEnv env;
  std::string note;
};

TEST_F(MachineNote, OnlyAnotherLiveWindowProcessCounts) {
  Listening other;
  ASSERT_NE(other.port, 0);
  spit(note, other.url() + "\n");
  EXPECT_TRUE(otherMachineUp(note));
  spit(note, "  " + other.url() + "/\n\n");
  EXPECT_TRUE(otherMachineUp(note));

  // This process's own URL is no other process.
  setMachineURL(other.url());
  spit(note, other.url() + "\n");
  EXPECT_FALSE(otherMachineUp(note));
  setMachineURL("http://127.0.0.1:1");

  auto start = std::chrono::steady_clock::now();
  spit(note, staleURL() + "\n");
  EXPECT_FALSE(otherMachineUp(note));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  for (std::string text : {"", "garbage", "mailto:someone", "/just/a/path", "http://", "http://127.0.0.1:99999"}) {
    spit(note, text + "\n");
    EXPECT_FALSE(otherMachineUp(note)) << text;
  }
  EXPECT_FALSE(otherMachineUp(dir.path() + "/nowhere/.machine"));
}

TEST_F(MachineNote, AStaleNoteIsOverwritten) {
  spit(note, staleURL() + "\n");
  spit(dir.path() + "/home/Torvane/CLAUDE.md", "old guide");
  Listening mine;
  setMachineURL(mine.url());
  describeTorvaneDir();
  std::string folder = dir.path() + "/home/Torvane";
  EXPECT_EQ(slurp(note), mine.url() + "\n");
  std::string guide = localPrompt();
  EXPECT_EQ(guide.rfind("Here `zull` is `\"" + fs::canonical("/proc/self/exe").string() + "\" zull`.\n", 0), 0u)
      << guide;
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
    EXPECT_EQ(slurp(folder + "/" + name), guide) << name;
    EXPECT_EQ(modeOf(folder + "/" + name), masked(0644)) << name;
  }
  EXPECT_EQ(modeOf(note), masked(0644));
}

TEST_F(MachineNote, ANewFolderIsMadeAndDescribed) {
  setMachineURL("http://127.0.0.1:7333");
  describeTorvaneDir();
  std::string folder = dir.path() + "/home/Torvane";
  EXPECT_EQ(modeOf(folder), masked(0755));
  EXPECT_EQ(slurp(note), "http://127.0.0.1:7333\n");
  EXPECT_EQ(slurp(folder + "/AGENTS.md"), localPrompt());
}

TEST_F(MachineNote, AnotherWindowProcessKeepsTheFolder) {
  Listening other;
  ASSERT_NE(other.port, 0);
  spit(note, other.url() + "\n");
  spit(dir.path() + "/home/Torvane/CLAUDE.md", "theirs");
  setMachineURL(staleURL());
  describeTorvaneDir();
  EXPECT_EQ(slurp(note), other.url() + "\n");
  EXPECT_EQ(slurp(dir.path() + "/home/Torvane/CLAUDE.md"), "theirs");
  EXPECT_FALSE(fs::exists(dir.path() + "/home/Torvane/AGENTS.md"));
}

TEST(LocalPrompt, TheCommandLineThenThePromptUpToTheVoice) {
  TempDir dir;
  auto app = folderApp(dir.path());
  std::string first = "Here `zull` is `\"/opt/my apps/torvane\" zull`.\n";
  EXPECT_EQ(localPrompt("/opt/my apps/torvane", *app), first);

  spit(dir.path() + "/prompt.md", "# the agent\nbe kind\n# the voice\nspeak up\n# the voice\nagain\n");
  EXPECT_EQ(localPrompt("/opt/my apps/torvane", *app), first + "\n# the agent\nbe kind");

  // A heading that only looks like the voice's is kept.
  spit(dir.path() + "/prompt.md", "# the agent\n## the voice\n# the voices\nall of it\n");
  EXPECT_EQ(localPrompt("/opt/my apps/torvane", *app),
            first + "\n# the agent\n## the voice\n# the voices\nall of it\n");
}

class NeedGit : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path());
    forgetGit();
  }
  void TearDown() override { forgetGit(); }
  TempDir dir;
  ScopedEnv env;
};

TEST_F(NeedGit, LooksAgainWhileGitIsMissingAndKeepsItOnceFound) {
  fs::create_directories(dir.path() + "/empty");
  env.set("PATH", dir.path() + "/empty");
  EXPECT_FALSE(needGit());

  // One that does not run with --version is no git.
  std::string bin = dir.path() + "/bin";
  spit(bin + "/git", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  env.set("PATH", bin);
  EXPECT_FALSE(needGit());

  spit(bin + "/git", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'git version 2.39.5'\n");
  EXPECT_TRUE(needGit());
  EXPECT_EQ(gitFound(), bin + "/git");
  // Kept once found.
  env.set("PATH", dir.path() + "/empty");
  EXPECT_TRUE(needGit());
}

TEST(GitUnquote, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/path.txt", "plain/path.txt"},
      {"\"a b\"", "a b"},
      {"\"tab\\there\"", "tab\there"},
      {"\"line\\nend\"", "line\nend"},
      {"\"say \\\"hi\\\"\"", "say \"hi\""},
      {"\"back\\\\slash\"", "back\\slash"},
      {"\"caf\\303\\251.md\"", "caf\xc3\xa9.md"},
      {"\"\\001\\177\"", "\x01\x7f"},
      {"\"\"", ""},
      // Not quoted, or not unquotable: as given.
      {"\"", "\""},
      {"\"open", "\"open"},
      {"closed\"", "closed\""},
      {"\"bad \\q escape\"", "\"bad \\q escape\""},
      {"\"short \\30\"", "\"short \\30\""},
      {"\"no byte \\777\"", "\"no byte \\777\""},
      {"\"not octal \\38\"", "\"not octal \\38\""},
      {"\"ends in \\\"", "\"ends in \\\""},
      {"\"inner\"quote\"", "\"inner\"quote\""},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(gitUnquote(given), want) << given;
}

TEST(ReplaceFile, ANameReachingOutTouchesNothing) {
  TempDir dir;
  std::string folder = dir.path() + "/app";
  spit(folder + "/kept", "kept");
  spit(dir.path() + "/escape", "outside");
  for (std::string name : {"../escape", "sub/../../escape", "..", "../app/kept"}) {
    StringBody body("new");
    Err e = replaceFile(folder, name, body, 0644);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->text(), "reaches outside " + folder) << name;
  }
  EXPECT_EQ(slurp(dir.path() + "/escape"), "outside");
  EXPECT_EQ(slurp(folder + "/kept"), "kept");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{folder, folder + "/kept", dir.path() + "/escape"}));
}

TEST(Replaced, AWriteThatFailsHalfwayLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir.path() + "/torvane";
  spit(path, "old program");
  spit(path + ".old", "an older leftover");
  Err e = replaced(path, [&]() -> Err {
    spit(path, "half a new prog");
    return Error("the download broke");
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "the download broke");
  EXPECT_EQ(slurp(path), "old program");
  EXPECT_FALSE(fs::exists(path + ".old"));

  // One that works leaves the new file and no copy.
  ASSERT_FALSE(replaced(path, [&]() -> Err { return writeAtomic(path, "new program", 0755); }));
  EXPECT_EQ(slurp(path), "new program");
  EXPECT_FALSE(fs::exists(path + ".old"));
}

}  // namespace
}  // namespace torvane
