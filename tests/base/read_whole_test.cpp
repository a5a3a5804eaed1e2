#include "base/fs/read_whole.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// What a whole read gives: every byte of a file past one read's worth, nothing of an empty file or a folder, and
// no answer (the string as it was) for a name that opens nothing.
TEST(ReadWhole, GivesEveryByteOrSaysItCouldNotOpen) {
  testing::TempDir dir;
  std::string big;
  for (int i = 0; i < 20000; i++) big += char(i % 251);
  testing::spit(dir.path() + "/big", big);
  testing::spit(dir.path() + "/empty", "");
  fs::create_directories(dir.path() + "/folder");
  struct Case {
    std::string name;
    bool opens;
    std::string bytes;
  } cases[] = {
      {"big", true, big},
      {"empty", true, ""},
      {"folder", true, ""},
      {"missing", false, "as it was"},
      {"big/under", false, "as it was"},
  };
  for (const auto& c : cases) {
    std::string out = "as it was";
    EXPECT_EQ(readWhole(dir.path() + "/" + c.name, out), c.opens) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
    EXPECT_EQ(readWhole(dir.path() + "/" + c.name), c.opens ? c.bytes : "") << c.name;
  }
}

}  // namespace
}  // namespace torvane
