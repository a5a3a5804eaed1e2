#include "base/docs/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

TEST(WhiteSpace, Trim) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                                  // no-break space
      {"\xE3\x80\x80x\xE2\x80\xAF", "x"},                          // ideographic and narrow no-break spaces
      {"\xE2\x80\xA8x\xE2\x80\x89\xC2\x85", "x"},                  // line separator, thin space, next line
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // a zero-width space is no white space
      {" \xC2 ", "\xC2"},                                          // a cut-off sequence is kept
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(WhiteSpace, Points) {
  for (char32_t c :
       {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000})
    EXPECT_TRUE(isUnicodeSpace(c)) << std::hex << unsigned(c);
  for (char32_t c : {0x00, 0x08, 0x0e, 0x1f, 0x21, 0x84, 0x86, 0x180e, 0x200b, 0x200c, 0x2060, 0xfeff, 0x3001})
    EXPECT_FALSE(isUnicodeSpace(c)) << std::hex << unsigned(c);
}

}  // namespace
}  // namespace torvane
