#include "base/fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "base/task/task.h"
#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::modeOf;
using testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names in a folder that look like a put's temporary.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(kPutPrefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Gives some bytes, then fails, as a cut connection does.
class FailingReader : public BodyReader {
 public:
  Result<size_t> read(char* buf, size_t n) override {
    if (given_ >= 100000) return Error("connection cut");
    size_t k = std::min<size_t>(n, 4096);
    memset(buf, 'z', k);
    given_ += k;
    return k;
  }

 private:
  size_t given_ = 0;
};

class Atomic : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    fs::create_directories(root_);
    auto r = RootDir::open(root_);
    ASSERT_TRUE(r);
    dir_.emplace(*r);
  }
  const RootDir& d() { return *dir_; }
  testing::TempDir tmp_;
  std::string root_;
  std::optional<RootDir> dir_;
};

TEST_F(Atomic, ModeIsExactWhateverTheMask) {
  mode_t oldMask = umask(077);
  for (mode_t mode : {0644, 0755, 0600, 0666}) {
    std::string name = "f" + std::to_string(mode);
    Err e = putAt(d(), name, "bytes", mode);
    EXPECT_FALSE(e) << e->text();
    EXPECT_EQ(modeOf(root_ + "/" + name), mode) << std::oct << mode;
    EXPECT_EQ(slurp(root_ + "/" + name), "bytes");
  }
  umask(oldMask);
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Atomic, EmptyAndNested) {
  mode_t oldMask = umask(022);
  ASSERT_FALSE(putAt(d(), "empty", "", 0644));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/empty"));
  EXPECT_EQ(fs::file_size(root_ + "/empty"), 0u);
  ASSERT_FALSE(putAt(d(), "a/b/c.txt", "deep", 0644));
  EXPECT_EQ(slurp(root_ + "/a/b/c.txt"), "deep");
  EXPECT_EQ(modeOf(root_ + "/a"), 0755u);
  EXPECT_EQ(modeOf(root_ + "/a/b"), 0755u);
  umask(oldMask);
}

// A put is a new file renamed over the old one: a reader that opened the old file keeps reading it whole.
TEST_F(Atomic, ReplacesByRename) {
  ASSERT_FALSE(putAt(d(), "f", "old contents", 0644));
  int fd = open((root_ + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(putAt(d(), "f", "new", 0600));
  char buf[64] = {};
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  close(fd);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "old contents");
  EXPECT_EQ(slurp(root_ + "/f"), "new");
  EXPECT_EQ(modeOf(root_ + "/f"), 0600u);
}

TEST_F(Atomic, LinkIsReplacedNotFollowed) {
  std::ofstream(tmp_.path() + "/target") << "target";
  fs::create_symlink(tmp_.path() + "/target", root_ + "/link");
  ASSERT_FALSE(putAt(d(), "link", "mine", 0644));
  EXPECT_FALSE(fs::is_symlink(root_ + "/link"));
  EXPECT_EQ(slurp(root_ + "/link"), "mine");
  EXPECT_EQ(slurp(tmp_.path() + "/target"), "target");
}

struct FailCase {
  const char* what;
  std::string name;
  bool couldNotKeep;  // the failure came after the temporary was made
};

// Failures that hold for root too. Whatever fails, the old file stays whole and no temporary is left.
TEST_F(Atomic, FailuresLeaveTheOldFileAndNoTemporary) {
  std::ofstream(root_ + "/keep.txt") << "precious";
  fs::create_directories(root_ + "/folder/inner");
  std::ofstream(root_ + "/folder/inner/x") << "x";
  fs::create_directories(root_ + "/emptyfolder");
  std::vector<FailCase> cases = {
      {"a non-empty folder is in the way", "folder", true},
      {"an empty folder is in the way", "emptyfolder", true},
      {"a file stands where a folder must be", "keep.txt/under", false},
      {"the name leaves the folder", "../outside", false},
  };
  for (const auto& c : cases) {
    Err e = putAt(d(), c.name, "new bytes", 0644);
    ASSERT_TRUE(e) << c.what;
    if (c.couldNotKeep) {
      EXPECT_EQ(e->text(), "could not keep") << c.what;
    }
  }
  FailingReader cut;
  Err e = putAt(d(), "keep.txt", cut, 0644);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "could not keep");

  EXPECT_EQ(slurp(root_ + "/keep.txt"), "precious");
  EXPECT_TRUE(fs::is_directory(root_ + "/folder/inner"));
  EXPECT_TRUE(fs::is_directory(root_ + "/emptyfolder"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/outside"));
  EXPECT_EQ(leftovers(tmp_.path()), std::vector<std::string>{});
}

// A spool keeps its temporary only while it may still land: dropped, failed or landed, nothing of it is left.
TEST_F(Atomic, ASpoolLeavesNoTemporaryHoweverItEnds) {
  std::ofstream(root_ + "/keep.txt") << "precious";
  {
    auto s = Spool::make(d(), "keep.txt", 0644);
    ASSERT_TRUE(s);
    StringBody body("dropped before it landed");
    ASSERT_FALSE(s->take(body));
    EXPECT_EQ(leftovers(root_).size(), 1u);
    // Moving hands the temporary on; the moved-from spool removes nothing.
    Spool moved = std::move(*s);
    EXPECT_EQ(leftovers(root_).size(), 1u);
  }
  EXPECT_EQ(leftovers(root_), std::vector<std::string>{});
  EXPECT_EQ(slurp(root_ + "/keep.txt"), "precious");

  {
    auto s = Spool::make(d(), "keep.txt", 0644);
    ASSERT_TRUE(s);
    Err early = s->land();
    ASSERT_TRUE(early) << "landed before anything was taken";
    EXPECT_EQ(early->text(), "could not keep");
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{});
  }
  {
    // A refusal on the way in passes as it is.
    class Refusing : public BodyReader {
     public:
      Result<size_t> read(char*, size_t) override { return Error(Refusal{402, "storage limit reached"}); }
    } refusing;
    auto s = Spool::make(d(), "keep.txt", 0644);
    ASSERT_TRUE(s);
    Err err = s->take(refusing);
    ASSERT_TRUE(err && err->refusal());
    EXPECT_EQ(err->refusal()->code, 402);
    EXPECT_EQ(leftovers(root_), std::vector<std::string>{});
  }
  mode_t oldMask = umask(077);
  auto s = Spool::make(d(), "sub/new.sh", 0755);
  ASSERT_TRUE(s);
  StringBody body("#!/bin/sh\n");
  ASSERT_FALSE(s->take(body));
  EXPECT_FALSE(fs::exists(root_ + "/sub/new.sh"));
  ASSERT_FALSE(s->land());
  umask(oldMask);
  EXPECT_EQ(slurp(root_ + "/sub/new.sh"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(root_ + "/sub/new.sh"), 0755u);
  EXPECT_EQ(leftovers(root_), std::vector<std::string>{});
  EXPECT_EQ(slurp(root_ + "/keep.txt"), "precious");
}

// Readers never see half a file while writers race on the same name.
TEST_F(Atomic, RacingPutsAreNeverSeenHalfWritten) {
  const size_t size = 256 * 1024;
  ASSERT_FALSE(putAt(d(), "shared", std::string(size, 'a'), 0644));
  // Shared state lives in a shared_ptr and the tasks are waited for, so nothing outlives the test.
  struct Race {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0}, failed{0};
  };
  auto race = std::make_shared<Race>();
  std::string path = root_ + "/shared";
  RootDir dir = d();
  Chan<int> finished(6);
  go([race, path, size, finished]() mutable {
    while (!race->stop) {
      std::string s = slurp(path);
      ++race->reads;
      if (s.size() != size || s.find_first_not_of(s[0]) != std::string::npos) ++race->torn;
    }
    finished.send(0);
  });
  for (char c : std::string("bcdef")) {
    go([race, dir, c, size, finished]() mutable {
      for (int i = 0; i < 20; ++i)
        if (putAt(dir, "shared", std::string(size, c), 0644)) ++race->failed;
      finished.send(1);
    });
  }
  int v = 0;
  for (int w = 0; w < 5; ++w) ASSERT_EQ(finished.recvUntil(Clock::now() + 60s, v), Recv::value);
  race->stop = true;
  ASSERT_EQ(finished.recvUntil(Clock::now() + 60s, v), Recv::value);
  int failed = race->failed, torn = race->torn, reads = race->reads;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Atomic, WriteAtomicMakesTheFolder) {
  mode_t oldMask = umask(022);
  std::string path = tmp_.path() + "/new/folder/file.json";
  ASSERT_FALSE(writeAtomic(path, "{}", 0600));
  EXPECT_EQ(slurp(path), "{}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp_.path() + "/new"), 0755u);
  EXPECT_EQ(modeOf(tmp_.path() + "/new/folder"), 0755u);
  umask(oldMask);

  StringBody body("from a reader");
  ASSERT_FALSE(writeAtomic(path, body, 0644));
  EXPECT_EQ(slurp(path), "from a reader");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(Atomic, WriteAtomicFailuresSayCouldNotKeep) {
  std::string keep = tmp_.path() + "/keep";
  std::ofstream(keep) << "precious";
  fs::create_directories(tmp_.path() + "/dir/inner");
  for (const std::string& path : {tmp_.path() + "/dir", keep + "/under", std::string(tmp_.path() + "/")}) {
    Err e = writeAtomic(path, "x", 0644);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(e->text(), "could not keep") << path;
  }
  FailingReader cut;
  Err e = writeAtomic(keep, cut, 0644);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "could not keep");
  EXPECT_EQ(slurp(keep), "precious");
  EXPECT_TRUE(fs::is_directory(tmp_.path() + "/dir/inner"));
  EXPECT_TRUE(leftovers(tmp_.path()).empty());
}

TEST_F(Atomic, ReplaceFileStaysInItsFolder) {
  std::string folder = tmp_.path() + "/app";
  fs::create_directories(folder);
  for (std::string name : {"../escape", "a/../../escape", "..", "", "/abs", "a/.."}) {
    StringBody body("x");
    Err e = replaceFile(folder, name, body, 0644);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->text(), "reaches outside " + folder) << name;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() + "/escape"));
  EXPECT_TRUE(fs::is_empty(folder));

  std::ofstream(folder + "/prog") << "v1";
  StringBody v2("v2");
  ASSERT_FALSE(replaceFile(folder, "prog", v2, 0555));
  EXPECT_EQ(slurp(folder + "/prog"), "v2");
  EXPECT_EQ(modeOf(folder + "/prog"), 0755u);  // owner read and write added
  EXPECT_FALSE(fs::exists(folder + "/prog.old"));
  StringBody nested("n");
  ASSERT_FALSE(replaceFile(folder, "sub/file", nested, 0600));
  EXPECT_EQ(slurp(folder + "/sub/file"), "n");
}

TEST_F(Atomic, ReplacedPutsTheOldFileBackOnFailure) {
  std::string path = tmp_.path() + "/prog";
  std::ofstream(path) << "v1";
  bool sawAside = false;
  Err e = replaced(path, [&]() -> Err {
    sawAside = slurp(path + ".old") == "v1" && !fs::exists(path);
    return Error("broken download");
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "broken download");
  EXPECT_TRUE(sawAside);
  EXPECT_EQ(slurp(path), "v1");
  EXPECT_FALSE(fs::exists(path + ".old"));

  // A failing put through replaceFile leaves the old file under its own name too.
  FailingReader cut;
  Err e2 = replaceFile(tmp_.path(), "prog", cut, 0755);
  ASSERT_TRUE(e2);
  EXPECT_EQ(slurp(path), "v1");
  EXPECT_FALSE(fs::exists(path + ".old"));
}

TEST_F(Atomic, RemoveOlder) {
  auto now = std::chrono::system_clock::now();
  auto age = [&](const std::string& path, std::chrono::seconds ago) {
    auto t = std::chrono::system_clock::to_time_t(now - ago);
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  std::string t = tmp_.path();
  std::ofstream(t + "/old") << "x";
  std::ofstream(t + "/new") << "x";
  fs::create_directories(t + "/oldempty");
  fs::create_directories(t + "/oldfull");
  std::ofstream(t + "/oldfull/inside") << "x";
  std::ofstream(t + "/target") << "x";
  fs::create_symlink(t + "/target", t + "/oldlink");
  age(t + "/old", 3600s);
  age(t + "/oldempty", 3600s);
  age(t + "/oldfull", 3600s);
  age(t + "/oldlink", 3600s);
  age(t + "/new", 60s);

  auto cut = now - 600s;
  for (const char* n : {"old", "new", "oldempty", "oldfull", "oldlink", "missing"}) removeOlder(t + "/" + n, cut);
  EXPECT_FALSE(fs::exists(t + "/old"));
  EXPECT_TRUE(fs::exists(t + "/new"));
  EXPECT_FALSE(fs::exists(t + "/oldempty"));
  EXPECT_TRUE(fs::exists(t + "/oldfull/inside"));  // one entry, never a folder's contents
  EXPECT_FALSE(fs::exists(fs::symlink_status(t + "/oldlink")));
  EXPECT_TRUE(fs::exists(t + "/target"));  // the link went, not what it named
  removeOlder(t + "/new", now - 3600s);
  EXPECT_TRUE(fs::exists(t + "/new"));
  removeOlder(t + "/new", now);
  EXPECT_FALSE(fs::exists(t + "/new"));
}

}  // namespace
}  // namespace torvane
