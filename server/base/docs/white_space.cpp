/*
 * Decides by code point what counts as white space, and trims in one pass over the bytes that
 * remembers where the first and last other runes lie.
 */
#include "base/docs/white_space.h"

#include "base/text/utf8.h"

namespace torvane {

bool isUnicodeSpace(char32_t c) {
  if (c <= 0x20) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = isUnicodeSpace(b);
    } else {
      Rune r = runeAt(s, i);
      len = r.len;
      space = r.ok && isUnicodeSpace(r.c);
    }
    if (!space) {
      if (first == s.size()) first = i;
      // Adds the rune's full length, so a multi-byte one at the end isn't cut.
      last = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

}  // namespace torvane
