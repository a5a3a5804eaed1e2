/*
 * Checks that a blob opened from a git object name can be read at any offset, with little memory
 * held, and that nothing but a blob opens. Each test gets a fresh repository with one commit
 * holding a large and a small file. The large file is then changed in the working folder, so
 * correct bytes can only come from the commit.
 */
#include "places/git_blob.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/git.h"
#include "support/process.h"

namespace torvane {
namespace {

// Bytes that repeat nowhere a misplaced read could hide: every offset's byte differs from its neighbours'.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  // The multiplication alone would repeat every 256 bytes; the divisions shift each round. Byte 0
  // is 0, while byte 256 is (1792 + 1) & 0xff = 1.
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + i / 251 + i / 65536) & 0xff);
  return s;
}

class GitBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gitAt("", {"init", "-q", "-b", "main", folder}).second);
    testing::spit(folder + "/big.bin", big);
    testing::spit(folder + "/dir/small.txt", "small\n");
    commit = testing::commitAll(folder, "first");
    testing::spit(folder + "/big.bin", "changed since\n");
  }
  // Reads n bytes at an offset through as many reads as it takes.
  std::string readFrom(GitBlob& blob, int64_t offset, size_t n, size_t step) {
    std::string out;
    std::string buf(step, '\0');
    // A read may give fewer bytes than asked, so the next offset follows from what has arrived. An
    // error or a zero count ends the loop, and the caller's size check then reports the shortfall.
    while (out.size() < n) {
      auto got = blob.readAt(buf.data(), std::min(step, n - out.size()), offset + int64_t(out.size()));
      EXPECT_TRUE(got) << (got ? "" : got.error().text());
      if (!got || *got == 0) break;
      out.append(buf.data(), *got);
      // The limit is 65536 + 512 = 66048 bytes, checked after each read, against a blob of
      // 3145728.
      EXPECT_LE(blob.held(), size_t(64 << 10) + 512) << "at " << offset + int64_t(out.size());
    }
    return out;
  }

  // Must stay declared before folder, whose initializer uses its path.
  testing::TempDir dir;
  std::string folder = dir.path() + "/repo";
  std::string big = patterned(3 << 20);
  std::string commit;
};

TEST_F(GitBlobTest, AnyReadOfALargeBlobGivesItsBytesHoldingAChunkAtMost) {
  auto blob = GitBlob::open(folder, commit + ":big.bin");
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), int64_t(big.size()));
  struct Read {
    int64_t offset;
    size_t n, step;
  };
  // In the order a server reads: the head for sniffing, the whole, then ranges forward, back and at the start.
  std::vector<Read> reads = {
      {0, 512, 512}, {0, big.size(), 16384}, {1000000, 5000, 1000},           {2500000, 300000, 70000},
      {1, 100, 100}, {600, 70000, 4096},     {int64_t(big.size()) - 3, 3, 10}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    std::string got = readFrom(*blob, r.offset, r.n, r.step);
    ASSERT_EQ(got.size(), r.n);
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
    EXPECT_TRUE(got == big.substr(size_t(r.offset), r.n)) << "the bytes differ";
  }
  char c;
  // Reading exactly at the end is a success with zero bytes, not an error.
  auto end = blob->readAt(&c, 1, blob->size());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u) << "nothing past the end";
}

TEST_F(GitBlobTest, OnlyABlobOpens) {
  struct Case {
    std::string object;
    bool opens;
  };
  // A folder, a missing path and an unknown commit give no blob. A name shaped like an option must
  // not open either, nor one with a line break, even though both of its halves name real blobs.
  for (const auto& c : std::vector<Case>{{commit + ":dir/small.txt", true},
                                         {commit + ":dir", false},
                                         {commit + ":missing.txt", false},
                                         {"0000000000000000000000000000000000000000:big.bin", false},
                                         {"--help", false},
                                         {commit + ":dir/small.txt\nHEAD:big.bin", false}}) {
    SCOPED_TRACE(c.object);
    auto blob = GitBlob::open(folder, c.object);
    EXPECT_EQ(bool(blob), c.opens);
    if (blob) {
      // "small\n" is six bytes, the line break included.
      EXPECT_EQ(blob->size(), 6);
    }
  }
}

}  // namespace
}  // namespace torvane
