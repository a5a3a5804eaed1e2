#include "base/text/file_names.h"

#include <glib.h>

#include <cstdint>

#include "base/text/base64.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace torvane {
namespace {

// The count a stem already ends in: the digits after its last separator, at least 2.
std::optional<uint64_t> endCount(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n < 2) return std::nullopt;
  return n;
}

bool blankOnly(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a Q-encoded word's text: "_" a blank, "=" and two hex digits a byte.
std::optional<std::string> qDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if ((c < ' ' || c > '~') && c != '\t' && c != '\r' && c != '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// The word's bytes as UTF-8.
std::optional<std::string> toUTF8(const std::string& charset, const std::string& bytes) {
  std::string cs = lowerASCII(charset);
  if (cs == "utf-8" || cs == "utf8") return bytes;
  if (cs == "us-ascii") {
    std::string out;
    for (char c : bytes) {
      if (uint8_t(c) < 0x80) out += c;
      else out += "\xEF\xBF\xBD";
    }
    return out;
  }
  gsize written = 0;
  GError* err = nullptr;
  gchar* got = g_convert(bytes.data(), gssize(bytes.size()), "UTF-8", charset.c_str(), nullptr, &written, &err);
  if (!got) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::string out(got, written);
  g_free(got);
  return out;
}

}  // namespace

std::optional<std::string> decodeWords(std::string_view header) {
  std::string out;
  bool betweenWords = false;
  while (true) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string charset(header.substr(cur, q - cur));
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    cur++;
    size_t close = header.find("?=", cur);
    if (close == std::string_view::npos) break;
    std::string_view text = header.substr(cur, close - cur);
    size_t end = close + 2;
    std::optional<std::string> bytes;
    if (encoding == 'B' || encoding == 'b') bytes = base64Decode(text);
    else if (encoding == 'Q' || encoding == 'q') bytes = qDecode(text);
    if (!bytes || charset.empty()) {
      // Not a word after all: its opening stays as written and the scan goes on after it.
      betweenWords = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // Blanks between two encoded words belong to neither.
    if (start > 0 && (!betweenWords || !blankOnly(header.substr(0, start)))) out.append(header.substr(0, start));
    auto text8 = toUTF8(charset, *bytes);
    if (!text8) return std::nullopt;
    out += *text8;
    header.remove_prefix(end);
    betweenWords = true;
  }
  out.append(header);
  return out;
}

std::string fileName(std::string_view uploaded) {
  auto decoded = decodeWords(uploaded);
  if (!decoded) return "";
  std::string name = *decoded;
  for (char& c : name)
    if (c == '\\') c = '/';
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::string kept;
  for (char c : name) {
    if (uint8_t(c) < 32 || c == 127) continue;
    kept += c == ':' || c == '@' ? '-' : c;
  }
  kept = trimSpace(kept);
  kept.erase(0, kept.find_first_not_of(". "));
  size_t runes = 0;
  for (size_t i = 0; i < kept.size(); i += runeAt(kept, i).len) runes++;
  if (runes <= 120) return kept;
  size_t dot = kept.rfind('.');
  std::string stem = dot == std::string::npos ? kept : kept.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : kept.substr(dot);
  return firstRunes(stem, 100) + ext;
}

std::string beside(const std::string& name, const std::string& separator,
                   const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  size_t dot = name.rfind('.');
  // A name that is all extension, like ".env", has none.
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  uint64_t count = 2;
  size_t sep = separator.empty() ? std::string::npos : stem.rfind(separator);
  if (sep != std::string::npos && sep >= 1) {
    if (auto n = endCount(std::string_view(stem).substr(sep + separator.size()))) {
      count = *n;
      stem.resize(sep);
    }
  }
  for (;; count++) {
    std::string candidate = stem + separator + std::to_string(count) + ext;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace torvane
