/*
 * Checks how text becomes a latin name and which names a new place may take, the letter table
 * being loaded before each test. A refused name comes back with a usable one, which the cases
 * spell out next to it.
 */
#include "places/names.h"

#include <gtest/gtest.h>

#include "base/app_files.h"

namespace torvane {
namespace {

class PlaceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TORVANE_SRC");
    makeAppFiles();
    ASSERT_FALSE(loadLatinLetters());
  }
};

TEST_F(PlaceNames, LatinTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..a--b..", "a-b"}, {"Notes 2026", "Notes-2026"}, {"שלום", "shlvm"}, {"שָׁלוֹם", "shlvm"}, {"צ׳יפס", "tzyps"},
      {"a..b", "a-b"},     {"a.b_c", "a.b_c"},           {"ְֱ", ""},          {"café", "caf"},   {"!!!", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(latin(in), want) << in;
  // Nothing of "!!!" survives latin, so latinName falls back to "Folder".
  EXPECT_EQ(latinName("!!!"), "Folder");
}

TEST_F(PlaceNames, NewPlaceNames) {
  for (std::string ok : {"notes", "my-site.v2", "notes@spare", "a_b"}) EXPECT_FALSE(newPlaceName(ok)) << ok;
  struct Case {
    std::string name, like;
  };
  // With a bad branch part only the place's part is suggested, so "notes@a b" gives "notes"; the
  // empty name gives "Folder".
  const std::vector<Case> bad = {
      {"my notes", "my-notes"}, {"שלום", "shlvm"},      {".hidden", "hidden"}, {"a..b", "a-b"},
      {"notes@.x", "notes"},    {"notes@a b", "notes"}, {"", "Folder"},
  };
  for (const auto& c : bad) {
    Err err = newPlaceName(c.name);
    ASSERT_TRUE(err.has_value()) << c.name;
    ASSERT_TRUE(err->refusal().has_value());
    EXPECT_EQ(err->refusal()->code, 400);
    EXPECT_EQ(err->refusal()->words, "a place's name is latin letters, digits, '-', '_' and '.', like " + c.like)
        << c.name;
  }
}

}  // namespace
}  // namespace torvane
