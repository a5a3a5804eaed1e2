#include "accounts/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace torvane {
namespace {

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override { setFileKey(std::string(32, 'k')); }
};

TEST_F(Tokens, RoundTripAndKindsAreApart) {
  std::string t = signedToken("join", {"ann", "notes", "a@b.io", "99"});
  auto f = signedOf("join", t);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (std::vector<std::string>{"ann", "notes", "a@b.io", "99"}));
  EXPECT_FALSE(signedOf("leave", t).has_value());
  EXPECT_FALSE(signedOf("key", t).has_value());
  EXPECT_EQ(t.substr(t.find('.') + 1).size(), 22u);
}

TEST_F(Tokens, EveryChangedByteBreaksIt) {
  std::string t = signedToken("key", {"ann", "", "2000000000"});
  for (size_t i = 0; i < t.size(); i++) {
    std::string bad = t;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(signedOf("key", bad).has_value()) << i;
  }
  for (size_t n = 0; n < t.size(); n++) EXPECT_FALSE(signedOf("key", t.substr(0, n)).has_value()) << n;
  std::string tilde = t;
  tilde[t.find('.')] = '~';
  EXPECT_FALSE(signedOf("key", tilde).has_value());
  setFileKey(std::string(32, 'z'));
  EXPECT_FALSE(signedOf("key", t).has_value());  // a new key makes old tokens worthless
}

TEST_F(Tokens, PayloadMustBeAnArrayOfStrings) {
  // Signed properly but holding numbers: no fields.
  std::string json = "[1,2]";
  std::string payload = "WzEsMl0";  // base64url of [1,2]
  std::string mac = tokenMac("key", json);
  std::string b64;
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : mac) {
    v = v << 8 | c;
    bits += 8;
    while (bits >= 6) b64 += a[(v >> (bits -= 6)) & 63];
  }
  if (bits) b64 += a[(v << (6 - bits)) & 63];
  EXPECT_FALSE(signedOf("key", payload + "." + b64).has_value());
}

TEST_F(Tokens, Young) {
  long long now = (long long)time(nullptr);
  EXPECT_TRUE(young(std::to_string(now + 5)));
  EXPECT_TRUE(young(std::to_string(now + 1)));
  EXPECT_FALSE(young(std::to_string(now - 1)));
  for (std::string bad : {"", "abc", "12x", " 123", "1e12"}) EXPECT_FALSE(young(bad)) << bad;
}

TEST(FileKey, LengthsOfTheFile) {
  testing::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    int bytes;  // -1: no file
    bool kept;
  };
  for (Case c : {Case{-1, false}, Case{31, false}, Case{32, true}, Case{40, true}}) {
    std::filesystem::remove_all("data");
    std::string before;
    if (c.bytes >= 0) {
      std::filesystem::create_directories("data");
      before = std::string(size_t(c.bytes), 's');
      std::ofstream("data/secret") << before;
    }
    loadFileKeySecret();
    if (c.kept) {
      EXPECT_EQ(fileKey(), before) << c.bytes;
    } else {
      EXPECT_EQ(fileKey().size(), 32u) << c.bytes;
      EXPECT_NE(fileKey(), before);
      std::ifstream in("data/secret", std::ios::binary);
      std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(stored, fileKey());
      struct stat st {};
      ASSERT_EQ(stat("data/secret", &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
}  // namespace torvane
