#include "base/text/base64.h"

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

// Strict decoding: padding required exactly when pad is set, and the unused low
// bits of the last symbol must be zero, so that each text has one meaning.
std::optional<std::string> decode(std::string_view text, const char* alphabet, bool pad) {
  static const Values stdValues(kStd), urlValues(kURL);
  const signed char* value = alphabet == kStd ? stdValues.v : urlValues.v;
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') padding++;
    text.remove_suffix(padding);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, o = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int a = value[in[i]], b = value[in[i + 1]], c = value[in[i + 2]], d = value[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    unsigned x = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    out[o++] = char(x >> 16);
    out[o++] = char(x >> 8 & 0xff);
    out[o++] = char(x & 0xff);
  }
  size_t rest = text.size() - i;
  if (rest >= 2) {
    int a = value[in[i]], b = value[in[i + 1]], c = rest == 3 ? value[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The bits past the last whole byte must be zero.
    if (rest == 2 ? (b & 0xf) != 0 : (c & 0x3) != 0) return std::nullopt;
    unsigned x = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
    out[o++] = char(x >> 16);
    if (rest == 3) out[o++] = char(x >> 8 & 0xff);
  }
  out.resize(o);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::optional<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace torvane
