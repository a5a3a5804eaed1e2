/*
 * Checks how an account's storage is counted and charged, which leftover files are swept, and when
 * the low disk marker goes. The tests lay out files of chosen size and age under a temporary root
 * and then call the functions on it. Limits and folders are passed through environment variables,
 * which outlive a test and are therefore cleared in TearDown.
 */
#include "places/room.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "accounts/room_letter.h"
#include "places/repos.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

void file(const std::string& path, size_t bytes, std::chrono::system_clock::duration age = {}) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
  // A zero age leaves the time of writing; a negative one, like hours(-2), dates the file in the
  // future.
  if (age.count() != 0) fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class Room : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    root = dir.path() + "/repos";
  }
  void TearDown() override {
    unsetenv("TORVANE_REPOS_DIR");
    unsetenv("TORVANE_STORAGE_LIMIT");
    unsetenv("TMPDIR");
  }
  testing::TempDir dir;
  std::string root;
};

TEST_F(Room, CountsGitDataOnly) {
  file(root + "/cara/notes/.git/objects/ab/cd", 100);
  file(root + "/cara/notes/.git/backstage/.chats/c/chat.json", 20);
  file(root + "/cara/notes/.git/trees/spare/big.bin", 5000);  // a branch's working tree
  file(root + "/cara/notes/readme.md", 7000);                 // the place's working tree
  file(root + "/cara/.name", 9);                              // the account space's own files

  // A put's temporary is no one's file yet.
  file(root + "/cara/notes/.git/backstage/.zull-put-0a1b2c3d", 300);
  // Only the 100 bytes of objects and the 20 of the chat count. Working trees are left out even
  // where they lie inside .git, as trees/spare does.
  EXPECT_EQ(storageUsed("cara"), 120);
}

TEST_F(Room, OverTheLimitLeavesNothing) {
  setenv("TORVANE_STORAGE_LIMIT", "100", 1);
  file(root + "/dan/p/.git/objects/x", 150);
  RoomLeft r = roomOf("dan");
  EXPECT_TRUE(r.limited);
  // 150 bytes are used of 100, and what is left stops at 0 instead of becoming -50.
  EXPECT_EQ(r.left, 0);
  EXPECT_TRUE(r.full());
  EXPECT_FALSE(r.fits(1));
  // The empty name stands for the instance, which the variable does not limit: even 1 TiB fits.
  RoomLeft instance = roomOf("");
  EXPECT_FALSE(instance.limited);
  EXPECT_TRUE(instance.fits(1LL << 40));
}

TEST_F(Room, KeepingChargesWhatIsRead) {
  setenv("TORVANE_STORAGE_LIMIT", "1000", 1);
  file(root + "/eve/p/.git/objects/x", 100);
  RoomLeft r = roomOf("eve");
  ASSERT_EQ(r.left, 900);
  StringBody body("0123456789");
  // Keeping works on the caller's r, so r.left falls as the body is read.
  Keeping keeping(body, r);
  char buf[4];
  size_t total = 0;
  for (;;) {
    // The 10 bytes arrive as 4, 4 and 2, and a read of 0 ends the body.
    auto n = keeping.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(r.left, 890);
  // No file was written, so a fresh count of the disk would still give 100.
  EXPECT_EQ(storageUsed("eve"), 110);  // the cached figure carries the charge
  EXPECT_EQ(roomOf("eve").left, 890);
}

TEST_F(Room, SweepRemovesOldLeftoversOnly) {
  using namespace std::chrono;
  std::string tmp = dir.path() + "/tmp";
  setenv("TMPDIR", tmp.c_str(), 1);
  // The pairs stand on both sides of each age limit: an hour for received files, a day for git's
  // packs. Puts of two hours go and one of ten minutes stays, as it may still be written.
  file(tmp + "/torvane-recv-young", 1, minutes(59));
  file(tmp + "/torvane-recv-old", 1, minutes(61));
  // Old enough, but the temporary folder is shared with other programs, so the name decides first.
  file(tmp + "/other-old", 1, hours(5));
  file(root + "/ann/p/.git/objects/pack/tmp_pack_young", 1, hours(23));
  file(root + "/ann/p/.git/objects/pack/tmp_pack_old", 1, hours(25));
  file(root + "/ann/p/notes/.zull-put-0a1b2c3d", 1, hours(2));
  file(root + "/ann/p/.git/backstage/.zull-put-00000000", 1, hours(2));
  file(root + "/ann/p/.zull-put-ffffffff", 1, minutes(10));
  sweepLeftovers(system_clock::now());
  EXPECT_TRUE(exists(tmp + "/torvane-recv-young"));
  EXPECT_FALSE(exists(tmp + "/torvane-recv-old"));
  EXPECT_TRUE(exists(tmp + "/other-old"));
  EXPECT_TRUE(exists(root + "/ann/p/.git/objects/pack/tmp_pack_young"));
  EXPECT_FALSE(exists(root + "/ann/p/.git/objects/pack/tmp_pack_old"));
  EXPECT_FALSE(exists(root + "/ann/p/notes/.zull-put-0a1b2c3d"));
  EXPECT_FALSE(exists(root + "/ann/p/.git/backstage/.zull-put-00000000"));
  EXPECT_TRUE(exists(root + "/ann/p/.zull-put-ffffffff"));
}

TEST_F(Room, AtStartEveryPutTemporaryGoesWhateverItsAge) {
  using namespace std::chrono;
  std::vector<std::string> gone = {
      root + "/ann/p/.zull-put-ffffffff",                 // this second's
      root + "/ann/p/notes/deep/.zull-put-0a1b2c3d",      // in a folder
      root + "/ann/p/.git/backstage/.zull-put-00000000",  // in the backstage
      root + "/ann/p/.git/trees/b/.zull-put-12345678",    // in a branch's working tree
      root + "/.users/.zull-put-87654321",                // of an account's own files
  };
  for (const auto& f : gone) file(f, 1);
  // Any comparison of ages would take this file for a new one and keep it.
  file(root + "/ann/p/.zull-put-aaaaaaaa", 1, hours(-2));  // stamped in the future
  gone.push_back(root + "/ann/p/.zull-put-aaaaaaaa");
  file(root + "/ann/p/notes/deep/kept.md", 1);
  // Without the leading dot it is a person's own file.
  file(root + "/ann/p/zull-put-0a1b2c3d", 1);
  removeLeftPuts();
  for (const auto& f : gone) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(root + "/ann/p/notes/deep/kept.md"));
  EXPECT_TRUE(exists(root + "/ann/p/zull-put-0a1b2c3d"));
}

TEST_F(Room, LowDiskMarker) {
  const int64_t GiB = 1073741824;
  std::string marker = root + "/.low";
  std::ofstream(marker) << 40 * GiB;
  // The marker outlasts a small recovery: 55 GiB keeps it and 61 clears it, so free space wavering
  // around one figure does not bring repeated warnings.
  warnOfRoom(55 * GiB);
  EXPECT_TRUE(exists(marker));
  // A negative figure says nothing about the disk, so the marker stays as it was.
  warnOfRoom(-1);
  EXPECT_TRUE(exists(marker));
  warnOfRoom(61 * GiB);
  EXPECT_FALSE(exists(marker));
  // A warning that no mail server took writes no marker, so the next hour tries again.
  std::ofstream(root + "/.people") << "ann own\n";
  warnOfRoom(40 * GiB);
  EXPECT_FALSE(exists(marker));
}

}  // namespace
}  // namespace torvane
