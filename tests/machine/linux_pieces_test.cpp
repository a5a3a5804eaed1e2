// The Linux pieces of the machine side: languages, the desktop trash, the browser program and its AppArmor profile
// installed through pkexec, and starting the app anew.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/child.h"
#include "fakes/scoped_env.h"
#include "keeper/os_linux.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::eventually;
using testing::ScopedEnv;
using testing::modeOf;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Checks the Linux functions by their outcome: files moved, profile text written, programs
// started. Where a function depends on the environment, the test sets the variables first and then
// calls it, so HOME, XDG_DATA_HOME and PATH decide which folders and programs it meets. Small
// shell scripts made here stand in for pkexec, apparmor_parser and the app itself. They write
// their arguments into a record file, and the test reads that file back after the call. The group
// execute and read bits are given besides the owner's, since a script must be both readable and
// executable to run.
void makeScript(const std::string& path, const std::string& text) {
  spit(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// NUL-separated words, as the fake programs record their arguments.
std::vector<std::string> words(const std::string& text) {
  // A NUL ends a word, so the one after the last word adds no empty entry: "-r\0/x\0" gives "-r"
  // at 0 to 2, "/x" at 3 to 5, and then at is 6, the size. An empty argument between two NULs is
  // kept, and text without a closing NUL runs to the end.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    out.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

// In the three variables nullopt means unset, while "" means set but empty. The two are separate
// cases for tongues().
struct TonguesCase {
  std::optional<std::string> language, lcAll, lang;
  std::vector<std::string> want;
};

TEST(Tongues, FromTheFirstVariableSet) {
  // LANGUAGE goes before LC_ALL, and LC_ALL before LANG. An empty value is passed over like an
  // unset one, so the third row falls through to LANG. LANGUAGE is split at colons, the part from
  // the dot on is cut, and each underscore becomes a hyphen: "zh_Hant_TW.UTF-8" turns into
  // "zh-Hant-TW". With nothing set the answer is one empty string, not an empty list.
  const std::vector<TonguesCase> cases = {
      {"de_DE:en", "fr_FR.UTF-8", "it_IT.UTF-8", {"de-DE", "en"}},
      {std::nullopt, "en_US.UTF-8", "fr_FR.UTF-8", {"en-US"}},
      {"", std::nullopt, "pt_BR.ISO-8859-1", {"pt-BR"}},
      {std::nullopt, std::nullopt, "C.UTF-8", {"C"}},
      {"zh_Hant_TW.UTF-8:sr_RS", std::nullopt, std::nullopt, {"zh-Hant-TW", "sr-RS"}},
      {std::nullopt, std::nullopt, std::nullopt, {""}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"LANGUAGE", &c.language}, {"LC_ALL", &c.lcAll}, {"LANG", &c.lang}};
    for (const auto& [name, value] : vars) {
      if (*value) {
        env.set(name, **value);
      } else {
        // The variable has to be removed, not skipped, or a LANG from the shell that runs the
        // tests would decide the case.
        env.unset(name);
      }
    }
    EXPECT_EQ(tongues(), c.want) << c.language.value_or("-") << " " << c.lcAll.value_or("-") << " "
                                 << c.lang.value_or("-");
  }
}

// Gives each test its own home and data folder, with bin as the trash folder expected below the
// data folder. HOME is set as well, so that a test can take XDG_DATA_HOME away and see the
// fallback.
class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path() + "/home");
    env.set("XDG_DATA_HOME", dir.path() + "/data");
    bin = dir.path() + "/data/Trash";
  }
  // The info file's three lines, the date checked to be this minute's local time.
  void expectInfo(const std::string& name, const std::string& path) {
    std::string info = slurp(bin + "/info/" + name + ".trashinfo");
    std::smatch m;
    // The dot matches no newline and regex_match takes the whole text, so a fourth line or a
    // missing last newline fails. The assertion leaves this helper only; the calling test goes on.
    ASSERT_TRUE(std::regex_match(info, m, std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=(.*)\n"))) << info;
    EXPECT_EQ(m[1].str(), path);
    struct tm when {};
    ASSERT_NE(strptime(m[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &when), nullptr) << m[2].str();
    // strptime accepts text after the part it has read, so the length rules out a zone or
    // fractions of a second: 10 for the date, 1 for the T and 8 for the time make 19.
    EXPECT_EQ(m[2].str().size(), 19u);
    // The format says nothing about summer time. With -1 mktime works it out for that date; the 0
    // left by the initializer would mean standard time and put the result an hour off in summer.
    when.tm_isdst = -1;
    EXPECT_LE(std::abs(difftime(mktime(&when), time(nullptr))), 60.0) << m[2].str();
    EXPECT_EQ(modeOf(bin + "/info/" + name + ".trashinfo"), 0600u);
  }
  TempDir dir;
  ScopedEnv env;
  std::string bin;
};

TEST_F(Trash, SameNamesGoBesideEachOtherWithTheirInfo) {
  // The blank in "my docs" is there for the info file, where Path must be percent-encoded while
  // the slashes stay.
  std::string one = dir.path() + "/my docs/a.txt", two = dir.path() + "/other/a.txt";
  spit(one, "first");
  spit(two, "second");
  ASSERT_TRUE(trash(one));
  ASSERT_TRUE(trash(two));
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_EQ(slurp(bin + "/files/a.txt"), "first");
  // The number goes before the extension and starts at 2, for the file in files and for its info
  // file alike.
  EXPECT_EQ(slurp(bin + "/files/a 2.txt"), "second");
  expectInfo("a.txt", dir.path() + "/my%20docs/a.txt");
  expectInfo("a 2.txt", dir.path() + "/other/a.txt");
  for (const char* d : {"", "/files", "/info"}) EXPECT_EQ(modeOf(bin + d), 0700u) << d;

  // A third counts on; a folder without an extension is numbered after its whole name.
  std::string three = dir.path() + "/third/a.txt";
  spit(three, "third");
  ASSERT_TRUE(trash(three));
  EXPECT_EQ(slurp(bin + "/files/a 3.txt"), "third");
  spit(dir.path() + "/x/notes/inner.md", "inner");
  spit(dir.path() + "/y/notes/inner.md", "inner too");
  // The closing slash must not count: the name is still "notes", not empty, and the recorded Path
  // has no slash at its end.
  ASSERT_TRUE(trash(dir.path() + "/x/notes/"));
  ASSERT_TRUE(trash(dir.path() + "/y/notes"));
  EXPECT_EQ(slurp(bin + "/files/notes/inner.md"), "inner");
  EXPECT_EQ(slurp(bin + "/files/notes 2/inner.md"), "inner too");
  expectInfo("notes", dir.path() + "/x/notes");
  expectInfo("notes 2", dir.path() + "/y/notes");
}

TEST_F(Trash, AnInfoFileAloneTakesTheName) {
  // Only the info half of the pair exists here. A name is free only if its info file is absent
  // too, so the newcomer becomes "b 2.txt" and the foreign info file keeps its text.
  spit(bin + "/info/b.txt.trashinfo", "someone else's\n");
  std::string b = dir.path() + "/b.txt";
  spit(b, "b");
  ASSERT_TRUE(trash(b));
  EXPECT_FALSE(fs::exists(bin + "/files/b.txt"));
  EXPECT_EQ(slurp(bin + "/files/b 2.txt"), "b");
  EXPECT_EQ(slurp(bin + "/info/b.txt.trashinfo"), "someone else's\n");
  expectInfo("b 2.txt", b);
}

TEST_F(Trash, AFailedMoveLeavesNoInfo) {
  ASSERT_FALSE(trash(dir.path() + "/never.txt"));
  EXPECT_FALSE(fs::exists(bin + "/info/never.txt.trashinfo"));
  // is_empty throws for a missing folder, so these two lines also show that the trash folders were
  // made before the move failed.
  EXPECT_TRUE(fs::is_empty(bin + "/info"));
  EXPECT_TRUE(fs::is_empty(bin + "/files"));
}

TEST_F(Trash, TheDataFolderIsAbsoluteOrInTheHomeFolder) {
  // A relative XDG_DATA_HOME is no folder by the XDG rules.
  env.set("XDG_DATA_HOME", "relative/data");
  std::string c = dir.path() + "/c.txt";
  spit(c, "c");
  ASSERT_TRUE(trash(c));
  EXPECT_EQ(slurp(dir.path() + "/home/.local/share/Trash/files/c.txt"), "c");
  // A relative path would be resolved against the folder the tests run in, so that is where a
  // wrongly made folder would appear.
  EXPECT_FALSE(fs::exists("relative"));

  // Without a home folder nothing happens.
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  std::string d = dir.path() + "/d.txt";
  spit(d, "d");
  EXPECT_FALSE(trash(d));
  EXPECT_EQ(slurp(d), "d");
}

TEST(ChromiumFor, BesideTheProgramWithTheWholeEnvironment) {
  ScopedEnv env;
  env.set("TORVANE_CHROMIUM_TEST", "seen");
  // The path is only taken apart as text; nothing needs to exist there. The browser is expected in
  // a chromium folder beside the program.
  auto [browser, given] = chromiumFor("/opt/torvane/bin/torvane");
  EXPECT_EQ(browser, "/opt/torvane/bin/chromium/zull");
  EXPECT_EQ(given, processEnv());
  EXPECT_NE(std::find(given.begin(), given.end(), "TORVANE_CHROMIUM_TEST=seen"), given.end());
}

TEST(Unfenced, TheProfileEscapesThePath) {
  EXPECT_EQ(unfenced("/opt/t/chromium/zull"),
            "abi <abi/4.0>,\ninclude <tunables/global>\n\nprofile zull \"/opt/t/chromium/zull\" flags=(unconfined) "
            "{\n  userns,\n}\n");
  // These characters have a meaning in AppArmor's quoted path patterns, so unescaped ones could
  // end the string or match other paths. Each gets one backslash, written doubled in C++: "/a{b}"
  // becomes /a\{b\}. Blanks, hyphens, underscores and dots stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a\"b", "/a\\\"b"}, {"/a{b}", "/a\\{b\\}"},   {"/a[b]", "/a\\[b\\]"},       {"/a\\b", "/a\\\\b"},
      {"/a*?", "/a\\*\\?"}, {"/a^b@c", "/a\\^b\\@c"}, {"/a b-c_d.e", "/a b-c_d.e"},
  };
  for (const auto& [path, quoted] : cases) {
    std::string p = unfenced(path);
    EXPECT_NE(p.find("profile zull \"" + quoted + "\" flags="), std::string::npos) << path << "\n" << p;
  }
}

// Lets unfence() run to its end without root: the fake pkexec keeps what it was given and then
// really runs the command, which writes into the temp folder. The calls file grows by a line per
// run, while args, stdin and parser hold the latest run alone.
class Unfence : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = dir.path() + "/rec";
    fs::create_directories(rec);
    // Records each run's arguments and input, then does what the root shell would have done with them.
    makeScript(dir.path() + "/fakebin/pkexec",
               "#!/bin/sh\n"
               "echo run >> '" +
                   rec +
                   "/calls'\n"
                   "printf '%s\\0' \"$@\" > '" +
                   rec +
                   "/args'\n"
                   "cat > '" +
                   rec +
                   "/stdin'\n"
                   "exec \"$@\" < '" +
                   rec + "/stdin'\n");
    makeScript(dir.path() + "/fakebin/apparmor_parser", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + rec + "/parser'\n");
    // The fakes come first so that they are found instead of the real programs. The old PATH must
    // follow, as the scripts still need cat and chmod.
    env.set("PATH", dir.path() + "/fakebin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    files.restrict = dir.path() + "/restrict";
    files.profile = dir.path() + "/etc/zull";
    fs::create_directories(dir.path() + "/etc");
    spit(files.restrict, "1\n");
    // The quote, the blank and the braces in the folder's name carry the escaping through the
    // whole installation, not just through unfenced().
    program = dir.path() + "/we\"ird {dir}/torvane";
    spit(program, "");
  }
  int calls() {
    std::string text = slurp(rec + "/calls");
    return int(std::count(text.begin(), text.end(), '\n'));
  }
  TempDir dir;
  ScopedEnv env;
  FenceFiles files;
  std::string rec, program;
};

TEST_F(Unfence, InstallsThroughPkexecOnceAndNotAgain) {
  // Started through a link in another folder, the profile names the real folder's browser program.
  fs::create_directories(dir.path() + "/links");
  fs::create_symlink(program, dir.path() + "/links/torvane");
  unfence(dir.path() + "/links/torvane", files);
  ASSERT_EQ(calls(), 1);
  std::string to = files.profile;
  // The profile travels on standard input and the command line holds only the target path. The &&
  // chain loads the profile only once it is fully written and readable.
  EXPECT_EQ(words(slurp(rec + "/args")),
            (std::vector<std::string>{"/bin/sh", "-c",
                                      "cat > " + to + " && chmod 644 " + to + " && apparmor_parser -r " + to}));
  std::string want = "abi <abi/4.0>,\ninclude <tunables/global>\n\nprofile zull \"" + dir.path() +
                     "/we\\\"ird \\{dir\\}/chromium/zull\" flags=(unconfined) {\n  userns,\n}\n";
  EXPECT_EQ(slurp(rec + "/stdin"), want);
  EXPECT_EQ(slurp(files.profile), want);
  EXPECT_EQ(modeOf(files.profile), 0644u);
  EXPECT_EQ(words(slurp(rec + "/parser")), (std::vector<std::string>{"-r", to}));

  // The same profile already installed: nothing runs, whatever blanks surround it.
  unfence(program, files);
  EXPECT_EQ(calls(), 1);
  spit(files.profile, "\n" + want + "\n\n");
  unfence(program, files);
  EXPECT_EQ(calls(), 1);

  // Another program's profile is replaced.
  std::string moved = dir.path() + "/moved/torvane";
  spit(moved, "");
  unfence(moved, files);
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(slurp(files.profile), unfenced(dir.path() + "/moved/chromium/zull"));
}

TEST_F(Unfence, NothingRunsUnlessTheKernelRestricts) {
  // The setting must be exactly 1 apart from surrounding blanks: "10" and "1 1" begin with it and
  // still do not count. A missing file, tried after the loop, means no restriction either.
  for (const char* text : {"0\n", "", "10\n", "1 1\n"}) {
    spit(files.restrict, text);
    unfence(program, files);
  }
  fs::remove(files.restrict);
  unfence(program, files);
  EXPECT_EQ(calls(), 0);
  EXPECT_FALSE(fs::exists(files.profile));
  // The system's own files are where the kernel and AppArmor keep them.
  FenceFiles system;
  EXPECT_EQ(system.restrict, "/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  EXPECT_EQ(system.profile, "/etc/apparmor.d/zull");
}

TEST(ProgramAt, ARunningProgramReplacedOnDiskIsTheOneNowAtItsPath) {
  testing::TempDir dir;
  std::string program = dir.path() + "/torvane";
  testing::spit(program, "#!/bin/sh\n");
  chmod(program.c_str(), 0755);
  struct Case {
    std::string exe, want;
  };
  // One " (deleted)" is taken off the end and the rest must exist. The last case leaves "name
  // (deleted) twice", which is not there, so the answer is empty.
  const std::vector<Case> cases = {
      {program, program},
      {program + " (deleted)", program},                          // replaced: the new one runs
      {dir.path() + "/gone (deleted)", ""},                      // removed for good: nothing to run
      {dir.path() + "/name (deleted) twice (deleted)", ""},      // only the last mark is the system's
  };
  for (const auto& c : cases) EXPECT_EQ(programAt(c.exe), c.want) << c.exe;
  EXPECT_EQ(selfProgram(), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(OpenAnew, StartsTheAppWithoutWaiting) {
  TempDir dir;
  std::string rec = dir.path() + "/rec";
  std::string program = dir.path() + "/torvane";
  // The record is written under a temporary name and renamed at the end, so once it can be seen it
  // is complete. The sleep of 2 seconds sets a waiting openAnew() apart from one that returns
  // within the 1 second allowed.
  makeScript(program,
             "#!/bin/sh\n"
             "printf '%s\\0' \"$@\" > '" +
                 rec +
                 ".tmp'\n"
                 "readlink /proc/$$/fd/0 >> '" +
                 rec +
                 ".tmp'\n"
                 "sleep 2\n"
                 "mv '" +
                 rec + ".tmp' '" + rec + "'\n");
  auto start = std::chrono::steady_clock::now();
  openAnew(program);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(rec));
  ASSERT_TRUE(eventually([&] { return fs::exists(rec); }));
  std::string text = slurp(rec);
  // The length is given because a plain C string would end at the NUL: 3 for "app", 1 for the NUL,
  // 9 for /dev/null and 1 for the newline make 14. So the app gets the single argument "app" and
  // an empty standard input.
  EXPECT_EQ(text, std::string("app\0/dev/null\n", 14));
}

}  // namespace
}  // namespace torvane
