/*
 * Checks sniffContentType against a table of byte strings, each paired with the exact content type
 * it must give. One function builds the table: fixed rows first, then computed rows that probe the
 * 512-byte limit and long "ftyp" boxes. A single test walks the result. Many signatures are
 * followed by a near miss, the same bytes with one detail changed, which has to drop to plain text
 * or to the binary type. Which of the two it is depends on whether the bytes examined hold a
 * binary control byte such as NUL.
 */
#include "base/http/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace std::literals;

namespace torvane {
namespace {

// The tests compare whole strings, so the charset parameter has to match as well as the type.
constexpr auto kHtml = "text/html; charset=utf-8";
constexpr auto kText = "text/plain; charset=utf-8";
// Expected when no signature matches and a binary byte is present, as in "abc" followed by 0x0E.
// Without such a byte the expected answer is kText.
constexpr auto kBin = "application/octet-stream";

// An "ftyp" box: size, major brand, minor version, then the compatible brands.
std::string ftyp(uint32_t size, std::string_view major, std::string_view minor, std::vector<std::string_view> compat) {
  // The size is written as given and not worked out from the parts, so a row can claim a box
  // shorter or longer than its bytes. With one four-byte compatible brand the result is 20 bytes
  // long: a size of 16 leaves that brand outside the box, and a size of 32 reaches past the data.
  std::string s;
  // The size goes out big-endian, highest byte first: 508 is 0x01FC and becomes 00 00 01 FC.
  for (int shift = 24; shift >= 0; shift -= 8) s += char((size >> shift) & 0xff);
  s += "ftyp";
  s += major;
  s += minor;
  for (auto b : compat) s += b;
  return s;
}

// The data is a std::string because many signatures contain NUL bytes. Rows with a NUL need the s
// suffix on their literal, since a plain literal would be cut at the first one. The label is only
// printed when a row fails.
struct Case {
  const char* what;
  std::string data;
  std::string want;
};

std::vector<Case> cases() {
  // A hex escape swallows every hex digit after it, so a literal is split where such a digit
  // follows: \xA9 and the letter d would otherwise be read as one escape. A suffix on the last
  // piece applies to the joined literal.
  std::vector<Case> c = {
      // Markup, found past leading whitespace and in any letter case.
      {"html tag", "<html><body>hi</body></html>", kHtml},
      {"upper-case doctype", "<!DOCTYPE HTML>\n<html>", kHtml},
      {"lower-case doctype", "<!doctype html>", kHtml},
      {"leading whitespace", " \t\r\n\x0c<html>", kHtml},
      {"head", "<HeAd>", kHtml},
      {"script with attribute", "<script src=x>", kHtml},
      {"iframe", "<iframe>", kHtml},
      {"h1 then space", "<H1 class=t>Title", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"anchor", "<a href=\"/\">", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>x", kHtml},
      {"bold", "<b>x", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<br>", kHtml},
      {"paragraph", "<p>text", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"comment without a terminator", "<!--x-->", kText},
      {"<a followed by a letter", "<abbr>x</abbr>", kText},
      {"<h followed by 2", "<h2>x", kText},
      {"tag at the very end, unterminated", "<html", kText},
      {"text before the tag", "x<html>", kText},
      {"vertical tab is not skipped", "\x0b<html>", kBin},
      {"doctype of another kind", "<!DOCTYPE htmlx>", kText},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n\n  <?xml ?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML ?>", kText},

      // Fixed prefixes, not preceded by whitespace.
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after a space", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},

      // Images.
      {"ico", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cur", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"gif of an unknown version", "GIF88a", kText},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff webp without VP", "RIFF\x24\0\0\0WEBPXX"s, kBin},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},

      // Audio and video.
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
      {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"form without aiff", "FORM\0\0\x10\0ILBM"s, kBin},
      {"sun audio", ".snd\0\0\0\x18"s, "audio/basic"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"midi with a wrong header length", "MThd\0\0\0\x07\0\x01"s, kBin},
      {"id3", "ID3\x04\0"s, "audio/mpeg"},
      {"avi", "RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
      {"riff of an unknown kind", "RIFF\0\x10\0\0ABCD"s, kBin},
      {"mp4 major brand", ftyp(16, "mp42", "\0\0\0\0"sv, {"isom"}), "video/mp4"},
      {"mp4 compatible brand", ftyp(24, "isom", "\0\0\x02\0"sv, {"iso2", "mp41"}), "video/mp4"},
      {"ftyp without an mp4 brand", ftyp(24, "qt  ", "\0\0\0\0"sv, {"qt  ", "isom"}), kBin},
      // The minor version is not a brand, even when it reads like one.
      {"mp4 only as minor version", ftyp(16, "isom", "mp41", {"isom"}), kBin},
      // A brand past the box's end belongs to the next box.
      {"mp4 brand past the box", ftyp(16, "isom", "\0\0\0\0"sv, {"iso2", "mp41"}), kBin},
      {"box size not a multiple of 4", ftyp(18, "mp42", "\0\0\0\0"sv, {"isom", "\0\0"sv}), kBin},
      {"box larger than the data", ftyp(32, "mp42", "\0\0\0\0"sv, {"isom"}), kBin},

      // Fonts.
      {"otf", "OTTO\0\x0A"s, "font/otf"},
      {"ttf", "\0\x01\0\0\0\x0A"s, "font/ttf"},
      {"ttc", "ttcf\0\x01\0\0"s, "font/collection"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},

      // Archives.
      {"gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"gzip with another method", "\x1F\x8B\x07\0"s, kBin},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0\x33"s, "application/x-rar-compressed"},
      {"rar of an unknown version", "Rar!\x1A\x07\x02\0"s, kBin},

      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},

      // Truncated signatures fall through to the text test.
      {"truncated png", "\x89PNG", kText},
      {"truncated jpeg", "\xFF\xD8", kText},
      {"truncated ogg", "OggS", kText},
      {"truncated zip", "PK\x03"s, kBin},
      {"truncated webp", "RIFF\x24\0\0\0WEB"s, kBin},
      {"truncated mp4 box",
       "\0\0\0\x10"
       "ftypmp4"s,
       kBin},

      // Plain text and binary.
      {"empty", "", kText},
      {"text", "hello, world\n", kText},
      {"escape and high bytes are text",
       "\x1B[31mr\xC3\xA9"
       "d\x7F",
       kText},
      {"a nul byte", "abc\0def"s, kBin},
      {"a 0x1c byte", "abc\x1C", kBin},
      {"a 0x0e byte", "abc\x0E", kBin},
      {"form feed is text", "abc\x0C\r\n\t", kText},
  };

  // Only the first 512 bytes count.
  c.push_back({"tag after 512 bytes of whitespace", std::string(512, ' ') + "<html>", kText});
  // 506 spaces plus the six bytes of the tag make 512, so the closing bracket sits at index 511,
  // the last byte that counts.
  c.push_back({"tag ending at byte 512", std::string(506, ' ') + "<html>", kHtml});
  // One more space pushes the closing bracket to index 512. What remains ends in an unterminated
  // tag, which is text.
  c.push_back({"tag cut at byte 512", std::string(507, ' ') + "<html>", kText});
  // This row and the next put the same NUL on either side of the limit, so an off-by-one in the
  // window fails one of them.
  c.push_back({"binary byte at index 511", std::string(511, 'a') + '\0', kBin});
  c.push_back({"binary byte at index 512", std::string(512, 'a') + '\0', kText});
  std::string bigBox = ftyp(520, "isom", "\0\0\0\0"sv, {"mp41"});
  // The data is made longer than the 520 bytes the box claims, so the box is complete in the input
  // and only the 512-byte window can rule it out. The mp4 brand itself sits early, at bytes 16 to
  // 19.
  bigBox.resize(600, 'x');
  c.push_back({"box reaching past byte 512", bigBox, kBin});
  // 508 rather than 512: a size of 512 reads 00 00 02 00, which is a cursor.
  std::string fullBox = ftyp(508, "isom", "\0\0\0\0"sv, {});
  // Filling up to 504 puts the brand at bytes 504 to 507, the last four of the 508-byte box. The
  // filler words match no brand, so a scan that stops one word early misses it.
  fullBox.resize(504, 'x');
  fullBox += "mp41";
  fullBox += std::string(100, 'y');
  c.push_back({"brand in the last word of a long box", fullBox, "video/mp4"});
  // Dropping everything from index 507 on removes the last byte of the brand and leaves the data
  // one byte shorter than the box claims.
  std::string shortBox = fullBox.substr(0, 507);
  c.push_back({"long box cut inside its last brand", shortBox, kBin});
  return c;
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by its
// label.
TEST(SniffTest, Table) {
  for (const auto& tc : cases()) EXPECT_EQ(sniffContentType(tc.data), tc.want) << tc.what;
}

}  // namespace
}  // namespace torvane
