/*
 * Decodes byte strings at offset 0 and, where that succeeds, encodes the rune again and expects
 * the same bytes back. Checking a whole string and cutting it to a number of runes follow after
 * the table.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(Utf8, OnlyWellFormedSequencesDecode) {
  struct Case {
    std::string text;
    char32_t c;
    size_t len;
    bool ok;
  };
  for (const auto& k : std::vector<Case>{{"a", 'a', 1, true},
                                         {"\xC3\xA9", 0xE9, 2, true},
                                         {"\xE2\x82\xAC", 0x20AC, 3, true},
                                         {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
                                         {"\xC0\xAF", 0xFFFD, 1, false},          // overlong
                                         {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong
                                         {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
                                         {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
                                         {"\xE2\x82", 0xFFFD, 1, false},          // cut off
                                         {"\x80", 0xFFFD, 1, false}}) {
    // A refused sequence counts as length 1 however many bytes it has, so a caller stepping by len
    // goes on at the very next byte.
    Rune r = runeAt(k.text, 0);
    EXPECT_EQ(r.c, k.c) << k.text;
    EXPECT_EQ(r.len, k.len) << k.text;
    EXPECT_EQ(r.ok, k.ok) << k.text;
    std::string back;
    if (r.ok) putRune(back, r.c);
    if (r.ok) {
      EXPECT_EQ(back, k.text);
    }
  }
  EXPECT_TRUE(validUTF8("plain \xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(validUTF8("cut \xC3"));
  // The count is in runes: two of them take three bytes here. A count of 9 for five runes gives
  // the whole text.
  EXPECT_EQ(firstRunes("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(firstRunes("short", 9), "short");
}

}  // namespace
}  // namespace torvane
