/*
 * Builds comparison keys for names and orders names by them. nameKey decodes with runeAt, folds
 * case, makes final letters plain and then drops Hebrew marks; lessName walks two such keys side
 * by side, so it compares code points and not bytes. lowerText shares the case folding but keeps
 * the marks.
 */
#include "base/text/names.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>

#include "base/text/utf8.h"

namespace torvane {
namespace {

// glibc's C.UTF-8 carries the Unicode simple case mapping; without it only ASCII folds.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return char32_t(std::tolower(int(c)));
  // Made on the first non-ASCII point and kept for the life of the process; a failed newlocale is
  // kept too, so later calls also return such points unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8) return c;
  return char32_t(towlower_l(wint_t(c), utf8));
}

bool hebrewMark(char32_t c) {
  return (c >= 0x0591 && c <= 0x05BD) || c == 0x05BF || c == 0x05C1 || c == 0x05C2 || c == 0x05C4 || c == 0x05C5 ||
         c == 0x05C7;
}

bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = runeAt(text, i);
    if (r.ok) putRune(out, lowerRune(r.c));
    else out += text[i];
    i += r.len;
  }
  return out;
}

char32_t plainFinal(char32_t c) {
  switch (c) {
    case 0x05DA: return 0x05DB;  // kaf
    case 0x05DD: return 0x05DE;  // mem
    case 0x05DF: return 0x05E0;  // nun
    case 0x05E3: return 0x05E4;  // pe
    case 0x05E5: return 0x05E6;  // tsadi
    default: return c;
  }
}

std::u32string nameKey(std::string_view name) {
  std::u32string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    Rune r = runeAt(name, i);
    i += r.len;
    char32_t c = plainFinal(lowerRune(r.c));
    if (!hebrewMark(c)) key += c;
  }
  return key;
}

bool lessName(std::string_view a, std::string_view b) {
  std::u32string x = nameKey(a), y = nameKey(b);
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (!digit(x[i]) || !digit(y[j])) {
      if (x[i] != y[j]) return x[i] < y[j];
      i++, j++;
      continue;
    }
    size_t ie = i, je = j;
    while (ie < x.size() && digit(x[ie])) ie++;
    while (je < y.size() && digit(y[je])) je++;
    while (i < ie && x[i] == U'0') i++;
    while (j < je && y[j] == U'0') j++;
    // Leading zeros are gone, so the longer run is the larger number and no value is computed that
    // could overflow: file9 against file10 compares lengths 1 and 2.
    if (ie - i != je - j) return ie - i < je - j;
    int c = x.compare(i, ie - i, y, j, je - j);
    if (c != 0) return c < 0;
    i = ie, j = je;
  }
  // One key has run out: the shorter comes first, and two that end together are equal.
  return i == x.size() && j < y.size();
}

}  // namespace torvane
