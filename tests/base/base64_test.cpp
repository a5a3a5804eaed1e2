// Base64 both ways: strict decoding (padding, unused bits, the alphabet), and every length round trip.
#include "base/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace torvane {
namespace {

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"/+8=", "\xff\xef"},
      {"Zg", std::nullopt},    // padding is required
      {"Zg=", std::nullopt},   // and whole
      {"Zh==", std::nullopt},  // unused bits must be zero
      {"Zm9=", std::nullopt},
      {"Zm9v!A==", std::nullopt},
      {"Zm 9", std::nullopt},
      {"Zm9v\r\n", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet is another one
  };
  for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.want) << c.text;
  EXPECT_EQ(base64URLDecode("_-8"), std::optional<std::string>("\xff\xef"));
  EXPECT_EQ(base64URLDecode("_-8="), std::nullopt);  // no padding in the URL form
  EXPECT_EQ(base64URLDecode("/+8"), std::nullopt);
  EXPECT_EQ(base64URLDecode("Zh"), std::nullopt);
}

TEST(Base64, RoundTrips) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; n++) {
    std::string data(n, '\0');
    for (auto& c : data) c = char(rng());
    EXPECT_EQ(base64Decode(base64Encode(data)), data) << n;
    EXPECT_EQ(base64URLDecode(base64URLEncode(data)), data) << n;
  }
}

// The one symbol at a time reading of Base64 in letters: bytes off the alphabet skipped, the first "=" ends it.
std::string slowLines(const std::string& in, size_t limit) {
  const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int n = 0;
  for (char ch : in) {
    if (ch == '=') break;
    size_t v = abc.find(ch);
    if (v == std::string::npos) continue;
    acc = acc << 6 | unsigned(v);
    if (++n == 4) {
      out += char(acc >> 16);
      out += char(acc >> 8 & 0xff);
      out += char(acc & 0xff);
      n = 0;
      acc = 0;
    }
  }
  if (n >= 2) out += char(acc >> (6 * n - 8) & 0xff);
  if (n == 3) out += char(acc >> 2 & 0xff);
  return out.substr(0, limit);
}

// Decoding in blocks gives what decoding one symbol at a time gives, for every length, line width and stray byte.
TEST(Base64, BlocksReadAsSymbolsDo) {
  std::mt19937 rng(7);
  auto bytes = [&](size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = char(rng());
    return b;
  };
  // The longer ones run past the stretches that line breaks are taken out of.
  for (size_t n : {0, 1, 2, 3, 23, 24, 25, 47, 48, 95, 96, 97, 200, 1000, 4099, 6200, 20011}) {
    std::string data = bytes(n), text = base64Encode(data);
    EXPECT_EQ(base64Decode(text), std::optional<std::string>(data)) << n;
    // One stray byte anywhere is refused; so is a missing fill.
    for (int k = 0; k < 20 && !text.empty(); k++) {
      std::string bad = text;
      size_t at = rng() % bad.size();
      bad[at] = "\n.-_*\x80 "[rng() % 7];
      EXPECT_FALSE(base64Decode(bad)) << n << " at " << at;
    }
    if (text.size() >= 4 && text.back() == '=') {
      EXPECT_FALSE(base64Decode(text.substr(0, text.size() - 1))) << n;
    }
    // Letters' lines, at widths that do and do not fill whole blocks, broken by CR LF or by LF alone.
    for (size_t width : {76, 64, 60, 33, 31, 4}) {
      for (std::string brk : {"\r\n", "\n"}) {
        std::string lines;
        for (size_t at = 0; at < text.size(); at += width) lines += text.substr(at, width) + brk;
        EXPECT_EQ(base64DecodeLines(lines, 1 << 20), data) << n << " width " << width;
        for (size_t limit : {size_t(0), size_t(5), size_t(24), n / 2, n}) {
          EXPECT_EQ(base64DecodeLines(lines, limit), slowLines(lines, limit))
              << n << " width " << width << " " << limit;
        }
        std::string stray = lines;
        for (int k = 0; k < 5 && !stray.empty(); k++) stray[rng() % stray.size()] = "!\t=#\x80"[rng() % 5];
        EXPECT_EQ(base64DecodeLines(stray, 1 << 20), slowLines(stray, 1 << 20)) << n << " width " << width;
      }
    }
  }
  // A long run of every symbol, whole blocks of it.
  std::string all;
  for (int i = 0; i < 64; i++) all += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(base64Decode(all), slowLines(all, 1 << 20));
  EXPECT_EQ(base64DecodeLines(all, 1 << 20), slowLines(all, 1 << 20));
}

}  // namespace
}  // namespace torvane
