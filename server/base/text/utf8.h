#pragma once
// UTF-8 one code point at a time. Only well-formed sequences decode: a byte that starts none (a stray
// continuation, an overlong form, a surrogate, past U+10FFFF, a cut-off sequence) is one U+FFFD of one byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace torvane {

struct Rune {
  char32_t c = 0;
  size_t len = 1;
  bool ok = false;
};
// The code point at s[i], i < s.size().
Rune runeAt(std::string_view s, size_t i);
void putRune(std::string& out, char32_t c);
bool validUTF8(std::string_view s);
// The text up to its n-th code point, counting every byte that is not a continuation byte as one.
std::string firstRunes(std::string_view s, size_t n);

}  // namespace torvane
