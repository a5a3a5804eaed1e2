#include "base/http/sniff.h"

#include <algorithm>
#include <cstdint>

namespace torvane {

namespace {

using namespace std::literals;

// A browser never looks further than this, so neither do we: the same body must
// get the same type no matter how much of it follows.
constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

std::string_view skipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) i++;
  return d.substr(i);
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// An HTML tag opener: letters match in any case, and the name must end there
// (so "<a" does not claim "<abbr" or plain text that starts "<address").
bool matchHtml(std::string_view d, std::string_view sig) {
  d = skipWhitespace(d);
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); i++)
    if (lowerASCII(d[i]) != lowerASCII(sig[i])) return false;
  char end = d[sig.size()];
  return end == ' ' || end == '>';
}

// A fixed byte pattern; where mask is given, a 0 byte in it leaves that position free.
bool matchMasked(std::string_view d, std::string_view pat, std::string_view mask, bool skipWs) {
  if (skipWs) d = skipWhitespace(d);
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    unsigned char m = mask.empty() ? 0xff : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(d[i]) & m) != (static_cast<unsigned char>(pat[i]) & m)) return false;
  }
  return true;
}

uint32_t bigEndian32(std::string_view d) {
  return (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
         uint32_t(uint8_t(d[3]));
}

// An ISO media file opens with an "ftyp" box; it is MP4 when "mp4" is the major
// brand or one of the compatible brands listed after the minor version.
bool matchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = bigEndian32(d);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp"sv) return false;
  if (d.substr(8, 3) == "mp4"sv) return true;
  // boxSize fits in d and is a multiple of 4, so every brand read here lies inside it.
  for (uint32_t at = 16; at < boxSize; at += 4)
    if (d.substr(at, 3) == "mp4"sv) return true;
  return false;
}

enum class Kind { Html, Masked, MaskedSkipWs, Mp4 };

struct Sig {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

// Checked in order; the first that fits wins.
const Sig kSigs[] = {
    {Kind::Html, "<!DOCTYPE HTML", {}, kHtml},
    {Kind::Html, "<HTML", {}, kHtml},
    {Kind::Html, "<HEAD", {}, kHtml},
    {Kind::Html, "<SCRIPT", {}, kHtml},
    {Kind::Html, "<IFRAME", {}, kHtml},
    {Kind::Html, "<H1", {}, kHtml},
    {Kind::Html, "<DIV", {}, kHtml},
    {Kind::Html, "<FONT", {}, kHtml},
    {Kind::Html, "<TABLE", {}, kHtml},
    {Kind::Html, "<A", {}, kHtml},
    {Kind::Html, "<STYLE", {}, kHtml},
    {Kind::Html, "<TITLE", {}, kHtml},
    {Kind::Html, "<B", {}, kHtml},
    {Kind::Html, "<BODY", {}, kHtml},
    {Kind::Html, "<BR", {}, kHtml},
    {Kind::Html, "<P", {}, kHtml},
    {Kind::Html, "<!--", {}, kHtml},
    {Kind::MaskedSkipWs, "<?xml", {}, "text/xml; charset=utf-8"},

    {Kind::Masked, "%PDF-", {}, "application/pdf"},
    {Kind::Masked, "%!PS-Adobe-", {}, "application/postscript"},
    {Kind::Masked, "\xFE\xFF", {}, "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE", {}, "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF", {}, "text/plain; charset=utf-8"},

    {Kind::Masked, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::Masked, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::Masked, "BM", {}, "image/bmp"},
    {Kind::Masked, "GIF87a", {}, "image/gif"},
    {Kind::Masked, "GIF89a", {}, "image/gif"},
    {Kind::Masked, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Kind::Masked, "\x89PNG\r\n\x1A\n", {}, "image/png"},
    {Kind::Masked, "\xFF\xD8\xFF", {}, "image/jpeg"},

    {Kind::Masked, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    {Kind::Masked, "RIFF\0\0\0\0WAVE"sv, kRiffMask, "audio/wave"},
    {Kind::Masked, "FORM\0\0\0\0AIFF"sv, kRiffMask, "audio/aiff"},
    {Kind::Masked, ".snd", {}, "audio/basic"},
    {Kind::Masked, "OggS\0"sv, {}, "application/ogg"},
    {Kind::Masked, "MThd\0\0\0\x06"sv, {}, "audio/midi"},
    {Kind::Masked, "ID3", {}, "audio/mpeg"},
    {Kind::Masked, "RIFF\0\0\0\0AVI "sv, kRiffMask, "video/avi"},
    {Kind::Mp4, {}, {}, "video/mp4"},

    {Kind::Masked, "OTTO", {}, "font/otf"},
    {Kind::Masked, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::Masked, "ttcf", {}, "font/collection"},
    {Kind::Masked, "wOFF", {}, "font/woff"},
    {Kind::Masked, "wOF2", {}, "font/woff2"},

    {Kind::Masked, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Kind::Masked, "PK\x03\x04", {}, "application/zip"},
    {Kind::Masked, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Masked, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},

    {Kind::Masked, "\0asm"sv, {}, "application/wasm"},
};

bool matches(const Sig& s, std::string_view d) {
  switch (s.kind) {
    case Kind::Html: return matchHtml(d, s.pattern);
    case Kind::Masked: return matchMasked(d, s.pattern, s.mask, false);
    case Kind::MaskedSkipWs: return matchMasked(d, s.pattern, s.mask, true);
    case Kind::Mp4: return matchMp4(d);
  }
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  for (const Sig& s : kSigs)
    if (matches(s, data)) return std::string(s.type);
  bool binary =
      std::any_of(data.begin(), data.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace torvane
