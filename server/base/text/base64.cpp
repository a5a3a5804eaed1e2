#include "base/text/base64.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace torvane {
namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = (unsigned char)data[i] << 16 | (rest > 1 ? (unsigned char)data[i + 1] << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest > 1) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Each symbol's value, -1 for a byte outside the alphabet.
struct Values {
  signed char v[256];
  explicit Values(const char* alphabet) {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; i++) v[(unsigned char)alphabet[i]] = (signed char)i;
  }
};

// The symbols of text from i on, four at a time and then the last two or three, after the o bytes already in out;
// how many bytes out holds then. Strict: nothing off the alphabet, and the unused low bits of the last symbol
// must be zero, so that each text has one meaning.
std::optional<size_t> symbolsInto(std::string_view text, const signed char* value, size_t i, size_t o, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 <= text.size(); i += 4) {
    int a = value[in[i]], b = value[in[i + 1]], c = value[in[i + 2]], d = value[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    unsigned x = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    out[o++] = char(x >> 16);
    out[o++] = char(x >> 8 & 0xff);
    out[o++] = char(x & 0xff);
  }
  size_t rest = text.size() - i;
  if (rest == 1) return std::nullopt;
  if (rest >= 2) {
    int a = value[in[i]], b = value[in[i + 1]], c = rest == 3 ? value[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    if (rest == 2 ? (b & 0xf) != 0 : (c & 0x3) != 0) return std::nullopt;
    unsigned x = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
    out[o++] = char(x >> 16);
    if (rest == 3) out[o++] = char(x >> 8 & 0xff);
  }
  return o;
}

// The URL alphabet without padding.
std::optional<std::string> decodeURL(std::string_view text) {
  static const Values urlValues(kURL);
  std::string out(text.size() / 4 * 3 + 2, '\0');
  auto n = symbolsInto(text, urlValues.v, 0, 0, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decodeURL(text); }

namespace {

const signed char* base64Values() {
  static const Values value(kStd);
  return value.v;
}

// Whole blocks of 32 symbols, 24 bytes each, while every symbol of a block is of the alphabet; how many symbols it
// used. Each block stores 32 bytes, so out has 8 bytes of room past the last block's 24.
__attribute__((target("avx2"))) size_t base64BlocksAVX2(const unsigned char* in, size_t n, char* out) {
  const __m256i lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                        -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(s, 4), slash);
    __m256i low = _mm256_and_si256(s, slash);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo, low), _mm256_shuffle_epi8(hi, high))) break;
    s = _mm256_add_epi8(s, _mm256_shuffle_epi8(roll, _mm256_add_epi8(_mm256_cmpeq_epi8(s, slash), high)));
    __m256i pairs = _mm256_maddubs_epi16(s, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words);
  }
  return i;
}

size_t base64Blocks(const unsigned char* in, size_t n, char* out) {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide ? base64BlocksAVX2(in, n, out) : 0;
}

}  // namespace

size_t base64DecodeRoom(std::string_view text) { return text.size() / 4 * 3 + 2 + 32; }

std::optional<size_t> base64DecodeInto(std::string_view text, char* out) {
  const signed char* value = base64Values();
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') padding++;
  text.remove_suffix(padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = base64Blocks(in, text.size(), out);
  return symbolsInto(text, value, i, i / 32 * 24, out);
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out(base64DecodeRoom(text), '\0');
  auto n = base64DecodeInto(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

namespace {

// The bytes of in without its CR and LF, into out, which has room for n + 32 bytes; how many it wrote. Runs of 32
// without a break are stored whole; in one with breaks, each stretch between them is stored by a whole load.
__attribute__((target("avx2"))) size_t unbrokenAVX2(const unsigned char* in, size_t n, unsigned char* out) {
  const __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
  size_t i = 0, o = 0;
  // Each step may load up to 32 bytes past its own 32.
  for (; i + 64 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    unsigned breaks = unsigned(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(s, cr), _mm256_cmpeq_epi8(s, lf))));
    if (!breaks) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), s);
      o += 32;
      continue;
    }
    unsigned from = 0;
    while (breaks) {
      unsigned at = unsigned(__builtin_ctz(breaks));
      breaks &= breaks - 1;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + from)));
      o += at - from;
      from = at + 1;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + from)));
    o += 32 - from;
  }
  for (; i < n; i++)
    if (in[i] != '\r' && in[i] != '\n') out[o++] = in[i];
  return o;
}

size_t unbroken(const unsigned char* in, size_t n, unsigned char* out) {
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return unbrokenAVX2(in, n, out);
  size_t o = 0;
  for (size_t i = 0; i < n; i++)
    if (in[i] != '\r' && in[i] != '\n') out[o++] = in[i];
  return o;
}

// Where a decoding of letters' Base64 stands: the bytes written, the symbols of an unfinished group, and whether
// the "=" that ends it was met.
struct LinesDecode {
  char* out;
  size_t o = 0, limit;
  unsigned acc = 0;
  int n = 0;
  bool ended = false;

  // The next stretch of the text. Whole blocks are decoded at once; after a block with a byte off the alphabet
  // in it, groups go one at a time past that block, and single symbols where a group has such a byte.
  void take(const unsigned char* p, size_t size, const signed char* value) {
    size_t i = 0, wideFrom = 0;
    while (i < size && o < limit) {
      if (n == 0 && i >= wideFrom && i + 32 <= size && o + 24 <= limit) {
        size_t run = std::min(size - i, (limit - o) / 24 * 32) / 32 * 32;
        size_t used = base64Blocks(p + i, run, out + o);
        i += used;
        o += used / 32 * 24;
        if (used < run) wideFrom = i + 32;
        if (used) continue;
      }
      if (n == 0 && i + 4 <= size) {
        int a = value[p[i]], b = value[p[i + 1]], c = value[p[i + 2]], d = value[p[i + 3]];
        if ((a | b | c | d) >= 0) {
          unsigned x = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
          out[o++] = char(x >> 16);
          out[o++] = char(x >> 8 & 0xff);
          out[o++] = char(x & 0xff);
          i += 4;
          continue;
        }
      }
      unsigned char ch = p[i++];
      if (ch == '=') {
        ended = true;
        return;
      }
      int x = value[ch];
      if (x < 0) continue;
      acc = acc << 6 | unsigned(x);
      if (++n == 4) {
        out[o++] = char(acc >> 16);
        out[o++] = char(acc >> 8 & 0xff);
        out[o++] = char(acc & 0xff);
        n = 0;
        acc = 0;
      }
    }
  }
};

}  // namespace

std::string base64DecodeLines(std::string_view in, size_t limit) {
  const signed char* value = base64Values();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::string out(in.size() / 4 * 3 + 3 + 32, '\0');
  LinesDecode d{out.data(), 0, limit};
  // Line breaks are bytes off the alphabet like any other, but letters have one every line: they are taken out
  // a stretch at a time first, so that the blocks run on across lines.
  constexpr size_t kStretch = 8192;
  unsigned char joined[kStretch + 32];
  for (size_t at = 0; at < in.size() && !d.ended && d.o < limit; at += kStretch) {
    size_t n = std::min(kStretch, in.size() - at);
    d.take(joined, unbroken(p + at, n, joined), value);
  }
  if (d.n >= 2) out[d.o++] = char(d.acc >> (6 * d.n - 8) & 0xff);
  if (d.n == 3) out[d.o++] = char(d.acc >> 2 & 0xff);
  out.resize(std::min(d.o, limit));
  return out;
}

}  // namespace torvane
