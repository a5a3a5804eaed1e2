#pragma once
// Serving one piece of content with the conditions and ranges of HTTP: the answer of a static file server, knowing
// nothing of what the content is or where it lives. The caller sets ETag (and Cache-Control, and Content-Type when
// it knows better) before; dates in conditions count only for content whose modification time is given.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/result.h"

namespace torvane {

// Bytes of known size, read at any offset. A read may give fewer bytes than asked; 0 only at the end.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t size() const = 0;
  virtual Result<size_t> readAt(char* buf, size_t n, int64_t offset) = 0;
  // The open file the bytes are read from, at the same offsets, for a writer that sends files itself; -1 for none.
  virtual int file() const { return -1; }
};

// Bytes held in memory; the text must outlive the source.
class StringContent : public ContentSource {
 public:
  explicit StringContent(std::string_view data) : data_(data) {}
  int64_t size() const override { return int64_t(data_.size()); }
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) override;

 private:
  std::string_view data_;
};

// An open file read with pread, so its position never matters; the descriptor stays the caller's. The size is the
// one the caller saw (a file that grows later is served at that size).
class FdContent : public ContentSource {
 public:
  FdContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t size() const override { return size_; }
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) override;
  int file() const override { return fd_; }

 private:
  int fd_;
  int64_t size_;
};

// One byte range: the first byte and how many.
struct ByteRange {
  int64_t start = 0, length = 0;
};
enum class RangeParse { ok, invalid, noOverlap };
// A Range header ("bytes=0-4, -3, 9-") against a size. An empty header gives no ranges and ok. Ranges past the
// end are dropped; when that leaves none, noOverlap.
RangeParse parseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out);

// An entity tag at the start of the text ("x" or W/"x", blanks before it skipped), and what follows it; an empty
// tag when the text does not begin with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s);
// Strong comparison: the same opaque text and neither weak. Weak: the same text, W/ or not.
bool etagStrongMatch(std::string_view a, std::string_view b);
bool etagWeakMatch(std::string_view a, std::string_view b);

// Answers the request with the content named name (only its extension counts, for the Content-Type), modified at
// the given time in seconds since 1970 (0: not known):
// - Last-Modified: the time, when known; never otherwise.
// - Content-Type: the one already set is kept; else the type of the name's extension (after its last "." past
//   its last "/"); else sniffed from the first 512 bytes.
// - If-Match (any tag, strongly, or "*") failing, or without If-Match an If-Unmodified-Since before the time:
//   412. If-None-Match matching (weakly, or "*"), or without If-None-Match an If-Modified-Since not before the
//   time on a GET or HEAD: 304 for GET and HEAD with ETag kept and Content-Type, Content-Length and
//   Content-Encoding dropped (and Last-Modified when there is an ETag); 412 for other methods. Dates count only
//   when the time is known.
// - Range (only when If-Range is absent, names the ETag strongly, or is exactly the known time): one range
//   is 206 with Content-Range, several 206 multipart/byteranges, none overlapping 416 with
//   "Content-Range: bytes */SIZE" (empty content ignores the Range instead); a malformed Range is 416 too.
//   Ranges that add up to more than the content are ignored.
// - Accept-Ranges "bytes"; Content-Length always set on a 200 or 206; HEAD gets every header and no body.
// The bytes are streamed from the source in chunks; a whole file or one range of it goes through the writer's
// sendFile, and multipart answers through write.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, ContentSource& src, time_t modified = 0);

}  // namespace torvane
