/*
 * Decodes and encodes UTF-8 by hand. runeAt is the one strict decoder, and validUTF8 steps through
 * a text by the length it returns, while firstRunes looks only at lead bytes and accepts malformed
 * text.
 */
#include "base/text/utf8.h"

namespace torvane {

Rune runeAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  // n is the number of continuation bytes the lead byte calls for; 0 marks a byte that cannot
  // start a longer sequence.
  size_t n = c0 >= 0xF0 && c0 < 0xF5 ? 3 : c0 >= 0xE0 ? (c0 < 0xF0 ? 2 : 0) : c0 >= 0xC2 ? 1 : 0;
  if (n == 0 || i + n >= s.size()) return {0xFFFD, 1, false};
  // Keeps the lead byte's payload bits. For E2 82 AC, n is 2 and c goes from 0x2 to 0x82 to
  // 0x20AC.
  char32_t c = c0 & (0x3F >> n);
  for (size_t k = 1; k <= n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    c = c << 6 | (b(i + k) & 0x3F);
  }
  static const char32_t least[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must reach.
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1, false};
  return {c, n + 1, true};
}

void putRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = runeAt(s, i);
    if (!r.ok) return false;
    i += r.len;
  }
  return true;
}

std::string firstRunes(std::string_view s, size_t n) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes == n) return std::string(s.substr(0, i));
    runes++;
  }
  return std::string(s);
}

}  // namespace torvane
