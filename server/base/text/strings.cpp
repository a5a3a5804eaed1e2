/*
 * Cuts, joins, compares and encodes short texts for the rest of the program. The functions keep no
 * state between calls except the compiled address pattern, and they lean on each other in two
 * places: collapsed joins what fieldsOf yields, and randHex prints its bytes through hexOf.
 * Results are fresh strings, save for splitOn, whose pieces are views into the caller's text.
 */
#include "base/text/strings.h"

#include <re2/re2.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <sstream>

namespace torvane {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::vector<std::string> fieldsOf(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The pieces point into s, so the text behind it must outlive them. An empty text gives one empty
// piece, and "a/b/c" cut at '/' with most 2 gives "a" and "b/c". A most of 0 is not met by the
// count and sets no limit.
std::vector<std::string_view> splitOn(std::string_view s, char sep, size_t most) {
  std::vector<std::string_view> out;
  for (;;) {
    if (out.size() + 1 == most) {
      out.push_back(s);
      return out;
    }
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

std::string trimSlashes(std::string_view s) {
  size_t a = s.find_first_not_of('/');
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of('/') - a + 1));
}

std::pair<std::string, std::string> cutFirst(std::string_view s, char c) {
  size_t i = s.find(c);
  if (i == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

std::pair<std::string, std::string> cutLast(std::string_view s, char c) {
  size_t i = s.rfind(c);
  if (i == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

bool sameText(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexOf(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the digits.
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string randHex(size_t n) {
  std::string bytes(n, '\0');
  // Without random bytes nothing secret can be made: there is no sound way on.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n)) != 1) abort();
  return hexOf(bytes);
}

bool isEmail(std::string_view text) {
  static const RE2* pattern =
      new RE2("[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}");
  return text.size() < 255 && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string collapsed(std::string_view text) {
  std::string out;
  for (const auto& piece : fieldsOf(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace torvane
