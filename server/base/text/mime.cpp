/*
 * Writes and reads the text forms that mail and MIME headers need. Bodies become quoted-printable
 * through QuotedWriter or wrapped Base64 through base64Lines. Header text that is not plain ASCII
 * becomes encoded words, which qEncode and bEncode split between characters, and mailbox picks the
 * form that suits a display name. Media types are parsed by cutting tokens off the front of a
 * shrinking view, and are written back with each parameter in the simplest form that can carry its
 * value.
 */
#include "base/text/mime.h"

#include <algorithm>

#include "base/text/base64.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace torvane {
namespace {

// Upper case, as quoted-printable requires of its hex digits.
const char kHex[] = "0123456789ABCDEF";

constexpr size_t kLineMax = 76;
// An encoded word is at most 75 characters; "=?utf-8?q?" and "?=" take 12 of them.
constexpr size_t kWordMax = 75;
// That leaves 63 characters, so kWordBytes is 63 / 4 * 3 = 45 bytes, whose Base64 takes 60.
constexpr size_t kWordText = kWordMax - 12;
// The most bytes whose Base64 fits in one word's text.
constexpr size_t kWordBytes = kWordText / 4 * 3;

void hexByte(std::string& out, unsigned char b) {
  out += '=';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// The quoted-printable writer keeps the current line so that a soft break can go in before it
// would pass 76 characters, and a blank that turns out to end a line can still be encoded.
class QuotedWriter {
 public:
  // The last line goes out without a line end, but a blank closing it is still encoded. The text
  // is moved out, so this is the writer's final call.
  std::string take() {
    lastBlank();
    out_ += line_;
    line_.clear();
    return std::move(out_);
  }

  void put(std::string_view text) {
    for (char c : text) {
      unsigned char b = static_cast<unsigned char>(c);
      if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t') {
        plain(c);
      } else if (b == '\r' || b == '\n') {
        // CR LF is one line end; so is a lone CR or a lone LF.
        if (cr_ && b == '\n') {
          // The CR before this LF has already ended the line.
          cr_ = false;
          continue;
        }
        lastBlank();
        endLine();
        // Set after lastBlank, because encode clears cr_ when it rewrites a blank.
        cr_ = b == '\r';
      } else {
        encode(b);
      }
    }
  }

 private:
  void plain(char c) {
    // The last column is kept for the "=" of a soft break: at 75 characters the line is closed at
    // 76 and c opens the next one.
    if (line_.size() == kLineMax - 1) softBreak();
    line_ += c;
    cr_ = false;
  }
  void encode(unsigned char b) {
    // The three characters of "=XX" must stay together. They fit after 72 characters, making 75,
    // but after 73 the line is broken first.
    if (kLineMax - 1 - line_.size() < 3) softBreak();
    hexByte(line_, b);
    cr_ = false;
  }
  // A blank right before a line end would be lost by mail software, so it is written encoded.
  void lastBlank() {
    if (line_.empty()) return;
    char last = line_.back();
    if (last != ' ' && last != '\t') return;
    // Taken off before encoding, as "=20" or "=09" replaces it. On a full line the code may not
    // fit and then moves to a line of its own after a soft break.
    line_.pop_back();
    encode(static_cast<unsigned char>(last));
  }
  // A blank before the "=" no longer ends its line, so lastBlank is not needed here.
  void softBreak() {
    line_ += '=';
    endLine();
  }
  void endLine() {
    out_ += line_;
    out_ += "\r\n";
    line_.clear();
  }

  // out_ holds finished lines with their CR LF; line_ is the open one, at most 75 characters
  // between calls.
  std::string out_, line_;
  // True just after a CR. As a member it also joins a CR and LF that arrive in two put calls.
  bool cr_ = false;
};

// CR, LF and other control characters count too, not just bytes above ASCII; a tab does not.
bool needsWords(std::string_view s) {
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

// A blank is written as "_", so a real "_" has to go as hex. The choice of plain or hex must match
// the widths qEncode counts.
void qBytes(std::string& out, std::string_view s) {
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == ' ') out += '_';
    else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') out += c;
    else hexByte(out, b);
  }
}

bool tspecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool tokenChar(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && !tspecial(c);
}

// The empty check is needed because all_of is true for an empty range.
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Gives an empty view, and leaves s as it was, when s does not begin with a token character;
// callers treat that as an error. The view points into the caller's text.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) n++;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

}  // namespace

std::string quoted(std::string_view text) {
  QuotedWriter w;
  w.put(text);
  return w.take();
}

std::string qEncode(std::string_view text) {
  if (!needsWords(text)) return std::string(text);
  std::string out = "=?utf-8?q?";
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t n = 1, width = 1;
    if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
      // A whole character is taken at once so that no word ends in the middle of one. A two-byte
      // "é" becomes "=C3=A9", so its width is 6.
      n = runeAt(text, i).len;
      width = 3 * n;
    }
    // With 57 characters used, a width of 6 still fits the 63; with 58 it starts a new word.
    if (used + width > kWordText) {
      // The blank between the words is dropped on decoding, so the text joins up without a gap.
      out += "?= =?utf-8?q?";
      used = 0;
    }
    qBytes(out, text.substr(i, n));
    used += width;
    i += n;
  }
  return out + "?=";
}

std::string bEncode(std::string_view text) {
  if (!needsWords(text)) return std::string(text);
  std::string out = "=?utf-8?b?";
  // 45 bytes take 60 characters and fit in one word; 46 take 64 and go through the loop.
  if ((text.size() + 2) / 3 * 4 <= kWordText) return out + base64Encode(text) + "?=";
  size_t start = 0, used = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = runeAt(text, i).len;
    // Words break before a character that would pass 45 bytes: after 44 bytes a two-byte character
    // opens the next word. Each word is encoded by itself, with its own padding.
    if (used + n > kWordBytes) {
      out += base64Encode(text.substr(start, i - start));
      out += "?= =?utf-8?b?";
      start = i;
      used = 0;
    }
    used += n;
    i += n;
  }
  return out + base64Encode(text.substr(start)) + "?=";
}

std::string mailbox(std::string_view name, std::string_view address) {
  std::string angle = "<" + std::string(address) + ">";
  if (name.empty()) return angle;
  // Accepts the same bytes as needsWords does, so a name that fails here is sure to be turned into
  // encoded words below.
  bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return (b >= ' ' && b <= '~') || b == '\t';
  });
  // A printable name goes in quotes, where a quote or backslash needs a backslash before it: a"b
  // becomes "a\"b".
  if (printable) {
    std::string q = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\" " + angle;
  }
  // A Q-encoded word in a display name may hold only letters, digits and a few signs.
  if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string_view::npos) return bEncode(name) + " " + angle;
  return qEncode(name) + " " + angle;
}

std::string base64Lines(std::string_view data) {
  std::string b64 = base64Encode(data);
  std::string out;
  out.reserve(b64.size() + b64.size() / kLineMax * 2);
  // 76 is a multiple of 4, so no Base64 group is split. 60 bytes give 80 characters: a line of 76,
  // CR LF and 4 more, with no line end after the last.
  for (size_t i = 0; i < b64.size(); i += kLineMax) {
    if (i > 0) out += "\r\n";
    out.append(b64, i, kLineMax);
  }
  return out;
}

// Type and parameter names come back in lower case while values keep theirs. Any breach of the
// form rejects the whole text, not just the parameter it is in.
std::optional<MediaType> parseMediaType(std::string_view s) {
  MediaType m;
  skipBlanks(s);
  std::string_view major = takeToken(s);
  if (major.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  std::string_view minor = takeToken(s);
  if (minor.empty()) return std::nullopt;
  m.type = lowerASCII(major) + "/" + lowerASCII(minor);
  skipBlanks(s);
  // Each round starts at a ";" with blanks already skipped. Blanks around the "=" are not
  // accepted.
  while (!s.empty()) {
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) break;  // a trailing ";" is forgiven
    std::string name = lowerASCII(takeToken(s));
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // The character after a backslash is taken as it is, so an escaped quote does not close
        // the value.
        if (c == '\\' && !s.empty()) {
          c = s.front();
          s.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(takeToken(s));
      // An empty value is accepted only in quotes.
      if (value.empty()) return std::nullopt;
    }
    // Names are already in lower case here, so "Charset" and "charset" count as a repeat.
    if (m.params.count(name)) return std::nullopt;
    m.params[name] = value;
    skipBlanks(s);
  }
  return m;
}

// Gives "" when the type or a parameter name is not a token. Unlike parseMediaType it also takes a
// type without a slash, such as "attachment"; a second slash fails, as "/" is no token character.
std::string formatMediaType(const MediaType& m) {
  size_t slash = m.type.find('/');
  if (slash == std::string::npos) {
    if (!isToken(m.type)) return "";
  } else if (!isToken(std::string_view(m.type).substr(0, slash)) ||
             !isToken(std::string_view(m.type).substr(slash + 1))) {
    return "";
  }
  std::string out = lowerASCII(m.type);
  for (const auto& [name, value] : m.params) {  // a std::map: sorted by name
    if (!isToken(name)) return "";
    out += "; " + lowerASCII(name);
    if (needsWords(value)) {
      // RFC 2231: charset, an empty language and the bytes percent-encoded.
      out += "*=utf-8''";
      for (char c : value) {
        unsigned char b = static_cast<unsigned char>(c);
        // "*", "'" and "%" are token characters but have a meaning in this form, so they are
        // encoded as well: "é 1" becomes "%C3%A9%201".
        if (b <= ' ' || b >= 0x7f || c == '*' || c == '\'' || c == '%' || tspecial(c)) {
          out += '%';
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
      }
    } else if (isToken(value)) {
      out += "=" + value;
    } else {
      // An empty value ends up here too and is written as "".
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// The extension includes its dot, in either case: ".PNG" gives "image/png", while "png" or an
// unknown extension gives "".
std::string typeByExtension(std::string_view ext) {
  struct Known {
    std::string_view ext, type;
  };
  static const Known known[] = {
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".epub", "application/epub+zip"},
      {".gif", "image/gif"},
      {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ics", "text/calendar; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".vcf", "text/vcard; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  std::string lower = lowerASCII(ext);
  for (const Known& k : known)
    if (k.ext == lower) return std::string(k.type);
  return "";
}

}  // namespace torvane
