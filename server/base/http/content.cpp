#include "base/http/content.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>

#include "base/http/sniff.h"
#include "base/text/mime.h"
#include "base/text/strings.h"

namespace torvane {

namespace {

constexpr size_t kSniffLen = 512;
constexpr size_t kChunk = 64 * 1024;

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number of digits alone; false when empty, not digits or too big.
bool decimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The extension of the last segment of the name, with its dot; "" when none.
std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

enum class Cond { none, yes, no };

// Whether the list of tags in the header (or "*") names the ETag, by the given comparison.
bool listNames(std::string_view list, const std::string& etag, bool (*match)(std::string_view, std::string_view)) {
  for (;;) {
    list = trimBlanks(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    list = rest;
  }
}

Cond ifMatch(const Request& r, const std::string& etag) {
  std::string header = r.header.get("If-Match");
  if (header.empty()) return Cond::none;
  return listNames(header, etag, etagStrongMatch) ? Cond::yes : Cond::no;
}

// yes: no tag matches (the condition holds, the answer goes on); no: one does.
Cond ifNoneMatch(const Request& r, const std::string& etag) {
  std::string header = r.header.get("If-None-Match");
  if (header.empty()) return Cond::none;
  return listNames(header, etag, etagWeakMatch) ? Cond::no : Cond::yes;
}

std::string httpTime(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A date in any of the three forms HTTP takes: its own, the old RFC 850 one and asctime's.
std::optional<time_t> parseHttpTime(const std::string& text) {
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end && !*end) return timegm(&tm);
  }
  return std::nullopt;
}

// yes: the content is no newer than the header's date. None without a date on either side.
Cond notSince(const Request& r, const char* name, time_t modified) {
  std::string header = r.header.get(name);
  if (header.empty() || modified == 0) return Cond::none;
  auto since = parseHttpTime(header);
  if (!since) return Cond::none;
  return modified <= *since ? Cond::yes : Cond::no;
}

Cond ifUnmodifiedSince(const Request& r, time_t modified) { return notSince(r, "If-Unmodified-Since", modified); }

// no: the content has not changed since the date (the answer is 304).
Cond ifModifiedSince(const Request& r, time_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  switch (notSince(r, "If-Modified-Since", modified)) {
    case Cond::yes: return Cond::no;
    case Cond::no: return Cond::yes;
    case Cond::none: break;
  }
  return Cond::none;
}

// An If-Range tag must name the ETag strongly; a date must be the modification time exactly, and never matches
// when that is not known.
Cond ifRange(const Request& r, const std::string& etag, time_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  std::string header = r.header.get("If-Range");
  if (header.empty()) return Cond::none;
  auto [tag, rest] = scanETag(header);
  if (!tag.empty()) return etagStrongMatch(tag, etag) ? Cond::yes : Cond::no;
  if (modified == 0) return Cond::no;
  auto at = parseHttpTime(header);
  return at && *at == modified ? Cond::yes : Cond::no;
}

std::string contentRange(const ByteRange& ra, int64_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

std::string newBoundary() { return randHex(30); }

// The header of one part: its opening boundary line, Content-Range and Content-Type, a blank line.
std::string partHead(bool first, const std::string& boundary, const ByteRange& ra, const std::string& ctype,
                     int64_t size) {
  std::string s = first ? "--" : "\r\n--";
  s += boundary;
  s += "\r\nContent-Range: " + contentRange(ra, size) + "\r\n";
  if (!ctype.empty()) s += "Content-Type: " + ctype + "\r\n";
  s += "\r\n";
  return s;
}

// Copies length bytes from the offset; false when the source or the writer failed.
bool copyOut(ResponseWriter& w, ContentSource& src, int64_t offset, int64_t length) {
  std::string buf(size_t(std::min<int64_t>(length, int64_t(kChunk))), '\0');
  while (length > 0) {
    size_t want = size_t(std::min<int64_t>(length, int64_t(buf.size())));
    auto got = src.readAt(buf.data(), want, offset);
    if (!got || *got == 0) return false;
    if (w.write(std::string_view(buf.data(), *got))) return false;
    offset += int64_t(*got);
    length -= int64_t(*got);
  }
  return true;
}

// An error answer of the content server: the caller's tags and caching say nothing of it.
void contentError(ResponseWriter& w, std::string_view words, int code) {
  Headers& h = w.header();
  h.del("Cache-Control");
  h.del("Content-Encoding");
  h.del("ETag");
  h.del("Last-Modified");
  httpError(w, words, code);
}

}  // namespace

Result<size_t> StringContent::readAt(char* buf, size_t n, int64_t offset) {
  if (offset < 0) return Error("read: negative offset");
  if (uint64_t(offset) >= data_.size()) return size_t(0);
  size_t k = std::min(n, data_.size() - size_t(offset));
  memcpy(buf, data_.data() + offset, k);
  return k;
}

Result<size_t> FdContent::readAt(char* buf, size_t n, int64_t offset) {
  if (offset >= size_) return size_t(0);
  n = size_t(std::min<int64_t>(int64_t(n), size_ - offset));
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return Error::fromErrno(errno, std::string("read: ") + strerror(errno));
  }
}

std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimBlanks(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

RangeParse parseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeParse::ok;
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix) return RangeParse::invalid;
  header.remove_prefix(prefix.size());
  bool noOverlap = false;
  for (;;) {
    size_t comma = header.find(',');
    std::string_view ra = trimBlanks(header.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeParse::invalid;
      std::string_view first = trimBlanks(ra.substr(0, dash)), last = trimBlanks(ra.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // A suffix: the last N bytes; none asked (-0) overlaps nothing.
        int64_t n = 0;
        if (!decimal(last, n)) return RangeParse::invalid;
        if (n > size) n = size;
        if (n == 0) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = size - n;
          r.length = n;
        }
      } else {
        int64_t from = 0;
        if (!decimal(first, from)) return RangeParse::invalid;
        int64_t to = size - 1;
        if (!last.empty()) {
          if (!decimal(last, to) || to < from) return RangeParse::invalid;
          if (to >= size) to = size - 1;
        }
        if (from >= size) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = from;
          r.length = to - from + 1;
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeParse::noOverlap;
  return RangeParse::ok;
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name, ContentSource& src, time_t modified) {
  Headers& h = w.header();
  if (modified != 0) h.set("Last-Modified", httpTime(modified));
  else h.del("Last-Modified");
  std::string etag = h.get("ETag");

  // The conditions, in the order of RFC 9110 section 13.2.2; the dates count only when the tags are not asked.
  Cond match = ifMatch(r, etag);
  if (match == Cond::none) match = ifUnmodifiedSince(r, modified);
  if (match == Cond::no) {
    w.writeHeader(412);
    return;
  }
  Cond noneMatch = ifNoneMatch(r, etag);
  if (noneMatch == Cond::none) noneMatch = ifModifiedSince(r, modified);
  if (noneMatch == Cond::no) {
    if (r.method == "GET" || r.method == "HEAD") {
      h.del("Content-Type");
      h.del("Content-Length");
      h.del("Content-Encoding");
      if (!etag.empty()) h.del("Last-Modified");
      w.writeHeader(304);
    } else {
      w.writeHeader(412);
    }
    return;
  }
  std::string rangeHeader = r.header.get("Range");
  if (!rangeHeader.empty() && ifRange(r, etag, modified) == Cond::no) rangeHeader.clear();

  int64_t size = src.size();
  std::string ctype;
  if (h.has("Content-Type")) {
    ctype = h.get("Content-Type");
  } else {
    ctype = typeByExtension(extensionOf(name));
    if (ctype.empty()) {
      std::string head(size_t(std::min<int64_t>(size, int64_t(kSniffLen))), '\0');
      size_t have = 0;
      while (have < head.size()) {
        auto got = src.readAt(head.data() + have, head.size() - have, int64_t(have));
        if (!got) {
          contentError(w, "could not read the content", 500);
          return;
        }
        if (*got == 0) break;
        have += *got;
      }
      head.resize(have);
      ctype = sniffContentType(head);
    }
    h.set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (parseRanges(rangeHeader, size, ranges)) {
    case RangeParse::ok: break;
    case RangeParse::noOverlap:
      if (size == 0) {
        // Some clients put a Range on every request; empty content is simply served whole.
        ranges.clear();
        break;
      }
      h.set("Content-Range", "bytes */" + std::to_string(size));
      contentError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeParse::invalid: contentError(w, "invalid range", 416); return;
  }
  int64_t asked = 0;
  for (const auto& ra : ranges) asked += ra.length;
  if (asked > size) ranges.clear();  // more than the whole: an attack or a confused client

  int code = 200;
  int64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> heads;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    h.set("Content-Range", contentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = newBoundary();
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
      heads.push_back(partHead(i == 0, boundary, ranges[i], ctype, size));
      sendSize += int64_t(heads.back().size()) + ranges[i].length;
    }
    sendSize += int64_t(boundary.size()) + 8;  // "\r\n--" BOUNDARY "--\r\n"
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  if (r.method == "HEAD") return;

  bool whole = true;
  int fd = src.file();
  if (ranges.size() <= 1 && fd >= 0) {
    whole = ranges.empty() ? !w.sendFile(fd, 0, size) : !w.sendFile(fd, ranges[0].start, ranges[0].length);
  } else if (ranges.empty()) {
    whole = copyOut(w, src, 0, size);
  } else if (ranges.size() == 1) {
    whole = copyOut(w, src, ranges[0].start, ranges[0].length);
  } else {
    for (size_t i = 0; i < ranges.size() && whole; i++) {
      whole = !w.write(heads[i]) && copyOut(w, src, ranges[i].start, ranges[i].length);
    }
    if (whole) whole = !w.write("\r\n--" + boundary + "--\r\n");
  }
  // The length promised cannot be kept: the connection ends with the answer, so the client sees it cut.
  if (!whole) w.closeAfterAnswer();
}

}  // namespace torvane
