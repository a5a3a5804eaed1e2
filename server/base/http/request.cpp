/*
 * Gives handlers their tools: capped and in-memory body readers, request accessors, the plain way
 * to send a file, error answers, and the coding of paths and queries. Request::readUpTo goes
 * through Request::read to whichever body reader is set, and a read of 0 bytes means the end
 * throughout. Path and query functions share one decoder and one encoder, told apart by how "+"
 * and blanks are treated and which characters are kept.
 */
#include "base/http/request.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace torvane {

Result<size_t> CappedBody::read(char* buf, size_t n) {
  // With the cap used up, one more byte is asked for to tell a body that ends exactly there from a
  // longer one. With a cap of 5, a body of 5 bytes ends normally; one of 6 hands out 5 and fails
  // on the next read.
  if (left_ == 0) {
    char probe;
    auto got = body_.read(&probe, 1);
    if (!got) return got.error();
    if (*got > 0) return Error(over_);
    return size_t(0);
  }
  if (int64_t(n) > left_) n = size_t(left_);
  auto got = body_.read(buf, n);
  if (got) left_ -= int64_t(*got);
  return got;
}

Result<size_t> StringBody::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - at_);
  memcpy(buf, data_.data() + at_, k);
  at_ += k;
  return k;
}

std::string Request::pathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? "" : it->second;
}

// The whole query is parsed at each call. "" also stands for a parameter given without a value or
// dropped for a bad escape.
std::string Request::query(std::string_view name) const {
  auto values = parseQuery(rawQuery);
  auto it = values.find(std::string(name));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

Result<size_t> Request::read(char* buf, size_t n) {
  if (!body) return size_t(0);
  return body->read(buf, n);
}

// Asks for up to limit + 1 bytes, the extra one showing that more follows. With limit 10, a body
// of 10 bytes returns at its end; one of 11 is cut to 10 and sets tooLong. A read error discards
// what was gathered.
Result<std::string> Request::readUpTo(size_t limit, bool* tooLong) {
  std::string out;
  char buf[16384];
  if (tooLong) *tooLong = false;
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto got = read(buf, want);
    if (!got) return got.error();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
  out.resize(limit);
  if (tooLong) *tooLong = true;
  return out;
}

Err ResponseWriter::sendFile(int fd, int64_t offset, int64_t length) {
  char buf[64 * 1024];
  while (length > 0) {
    // pread takes its own offset and leaves the descriptor's file position alone.
    ssize_t got = ::pread(fd, buf, size_t(std::min<int64_t>(length, int64_t(sizeof buf))), off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fromErrno(errno, std::string("read: ") + strerror(errno));
    if (got == 0) return Error("read: the file ended early");
    if (auto err = write(std::string_view(buf, size_t(got)))) return err;
    offset += got;
    length -= got;
  }
  return std::nullopt;
}

void httpError(ResponseWriter& w, std::string_view words, int code) {
  Headers& h = w.header();
  // A length set for the answer this one replaces would not fit the new body.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(words);
  body += '\n';
  w.write(body);
}

// An unlisted code gives "" and not null, so the result can go straight into a status line.
const char* statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  // Most paths have nothing to decode.
  if (s.find('%') == std::string_view::npos && (!plusIsBlank || s.find('+') == std::string_view::npos))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and gives 4 * 16 + 1 = 65, "A",
      // while "%4" is an error. Skipping the digits keeps decoding to one pass, so "%2541" gives
      // "%41".
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
Result<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

static std::string escapeWith(std::string_view s, const char* kept, bool blankAsPlus = false);

std::string escapeKeeping(std::string_view s, const char* kept) { return escapeWith(s, kept); }

// "?", "#" and "%" are in neither list, so a decoded "/a?b" becomes "/a%3Fb" and its "?" does not
// start a query.
std::string escapePathText(std::string_view s) { return escapeWith(s, "-._~/!$&'()*+,;=:@"); }
std::string escapePathSegment(std::string_view s) { return escapeWith(s, "-._~!$&'()*+,;=:@"); }

static std::string escapeWith(std::string_view s, const char* kept, bool blankAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(kept, c) != nullptr;
    // strchr also finds the list's closing zero byte, so a zero in the text must be ruled out here
    // to come out as "%00".
    if (keep && c != 0) {
      out += char(c);
    } else if (blankAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace torvane

namespace torvane {

// Pairs are split before they are decoded, so "%26" inside a value does not end it. "a=1&a=2&b"
// gives a the values "1" and "2" and b an empty one. A pair with a bad escape is left out and the
// rest are kept.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string()) : unescapeQuery(pair.substr(eq + 1));
    if (key && value) out[*key].push_back(*value);
  }
  return out;
}

// A blank becomes "+" and a real "+" becomes "%2B", so unescapeQuery gives back the same text.
std::string queryEscape(std::string_view s) { return escapeWith(s, "-._~", true); }

// A key with several values is repeated, as in "a=1&a=2"; a key with no values leaves no trace.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [k, vs] : values)
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k) + "=" + queryEscape(v);
    }
  return out;
}

}  // namespace torvane
