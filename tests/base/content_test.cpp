/*
 * Checks how content is served over HTTP: conditional requests, byte ranges, the choice of content
 * type and streaming from a file descriptor. Most tests fill in an Ask and pass it to serve, which
 * plays the part of the calling handler and returns a Recorder holding the status, headers and
 * body. Tables of cases then compare these, with an empty header value standing for a header that
 * must be absent. The range and entity tag parsers are also tested directly, without a request.
 */
#include "base/http/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::Recorder;

// No character occurs twice, so a body shows exactly which offsets it came from: "0" is at 0, "a"
// at 10 and "j" at 19.
const std::string kText = "0123456789abcdefghij";  // 20 bytes

// A request together with what the handler knows about the content. The defaults describe a plain
// GET that succeeds, so a case sets just the fields it is about.
struct Ask {
  std::string method = "GET";
  std::map<std::string, std::string> headers;  // of the request
  std::string name = "notes.txt";
  // The quotes belong to the tag: without them a value is not an entity tag, as the "garbage" case
  // shows.
  std::string etag = "\"v1\"";  // set by the caller before
  std::string content = kText;
  std::string presetType;  // a Content-Type set by the caller
  time_t modified = 0;     // the content's time, 0 when not known
};

// serveContent takes the time as an argument but has no parameter for the tag or a preset type, so
// both must be on the response header before the call. An empty etag or presetType leaves the
// header unset, which differs from setting it to an empty value.
Recorder serve(const Ask& a) {
  Recorder w;
  Request r = testing::makeRequest(a.method, "/x");
  for (const auto& [k, v] : a.headers) r.header.set(k, v);
  if (!a.etag.empty()) w.header().set("ETag", a.etag);
  if (!a.presetType.empty()) w.header().set("Content-Type", a.presetType);
  StringContent src(a.content);
  serveContent(w, r, a.name, src, a.modified);
  return w;
}

// Only headers named in want are checked, so an empty map makes no claim about them.
struct Case {
  const char* what;
  Ask ask;
  int code;
  std::string body;
  std::map<std::string, std::string> want;  // headers; "" means absent
};

// Conditions are settled before ranges, and If-Match before If-None-Match: with both failing the
// answer is 412, not 304. If-Match compares strongly, so a weak tag never satisfies it, while
// If-None-Match ignores the W/ mark. A matching If-None-Match gives 304 to GET and HEAD but 412 to
// PUT, where the request was meant to change something.
std::vector<Case> cases() {
  // Starts from Ask's defaults, so each row has the tag "v1", 20 bytes of content and no time.
  auto with = [](std::map<std::string, std::string> h, std::string method = "GET") {
    Ask a;
    a.headers = std::move(h);
    a.method = std::move(method);
    return a;
  };
  const std::string all = "20", none = "";
  return {
      {"plain",
       with({}),
       200,
       kText,
       {{"Content-Length", all},
        {"Accept-Ranges", "bytes"},
        {"ETag", "\"v1\""},
        {"Last-Modified", none},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Range", none}}},
      {"if-none-match same",
       with({{"If-None-Match", "\"v1\""}}),
       304,
       "",
       {{"ETag", "\"v1\""}, {"Content-Type", none}, {"Content-Length", none}}},
      {"if-none-match weak compares weakly", with({{"If-None-Match", "W/\"v1\""}}), 304, "", {{"ETag", "\"v1\""}}},
      {"if-none-match list", with({{"If-None-Match", "\"a\", \"b\" ,\"v1\""}}), 304, "", {}},
      {"if-none-match star", with({{"If-None-Match", "*"}}), 304, "", {}},
      {"if-none-match other", with({{"If-None-Match", "\"v2\""}}), 200, kText, {{"Content-Length", all}}},
      {"if-none-match garbage", with({{"If-None-Match", "v1"}}), 200, kText, {}},
      {"if-none-match on put", with({{"If-None-Match", "\"v1\""}}, "PUT"), 412, "", {}},
      {"if-match same", with({{"If-Match", "\"v1\""}}), 200, kText, {}},
      {"if-match list", with({{"If-Match", "\"x\", \"v1\""}}), 200, kText, {}},
      {"if-match star", with({{"If-Match", "*"}}), 200, kText, {}},
      {"if-match other", with({{"If-Match", "\"v2\""}}), 412, "", {}},
      {"if-match weak never matches", with({{"If-Match", "W/\"v1\""}}), 412, "", {}},
      {"if-match before if-none-match", with({{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}}), 412, "", {}},
      {"one range",
       with({{"Range", "bytes=0-4"}}),
       206,
       "01234",
       {{"Content-Range", "bytes 0-4/20"},
        {"Content-Length", "5"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "text/plain; charset=utf-8"}}},
      {"middle range", with({{"Range", "bytes=10-12"}}), 206, "abc", {{"Content-Range", "bytes 10-12/20"}}},
      {"suffix range",
       with({{"Range", "bytes=-3"}}),
       206,
       "hij",
       {{"Content-Range", "bytes 17-19/20"}, {"Content-Length", "3"}}},
      {"suffix longer than the content",
       with({{"Range", "bytes=-50"}}),
       206,
       kText,
       {{"Content-Range", "bytes 0-19/20"}}},
      {"open range", with({{"Range", "bytes=15-"}}), 206, "fghij", {{"Content-Range", "bytes 15-19/20"}}},
      {"end past the content", with({{"Range", "bytes=18-99"}}), 206, "ij", {{"Content-Range", "bytes 18-19/20"}}},
      {"if-range right", with({{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}), 206, "01", {}},
      {"if-range wrong",
       with({{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}),
       200,
       kText,
       {{"Content-Range", none}, {"Content-Length", all}}},
      {"if-range weak", with({{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}), 200, kText, {}},
      {"if-range date", with({{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}), 200, kText, {}},
      {"unsatisfiable",
       with({{"Range", "bytes=20-"}}),
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */20"}, {"ETag", none}}},
      {"suffix of nothing",
       with({{"Range", "bytes=-0"}}),
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */20"}}},
      {"malformed range", with({{"Range", "bytes=a-b"}}), 416, "invalid range\n", {{"Content-Range", none}}},
      {"other unit", with({{"Range", "items=0-1"}}), 416, "invalid range\n", {}},
      {"backwards range", with({{"Range", "bytes=5-1"}}), 416, "invalid range\n", {}},
      {"ranges over the whole", with({{"Range", "bytes=0-,0-"}}), 200, kText, {{"Content-Length", all}}},
      {"head", with({}, "HEAD"), 200, "", {{"Content-Length", all}, {"Accept-Ranges", "bytes"}}},
      {"head of a range",
       with({{"Range", "bytes=1-2"}}, "HEAD"),
       206,
       "",
       {{"Content-Range", "bytes 1-2/20"}, {"Content-Length", "2"}}},
      {"head not modified", with({{"If-None-Match", "\"v1\""}}, "HEAD"), 304, "", {}},
  };
}

TEST(ServeContent, HeaderTable) {
  for (const auto& c : cases()) {
    auto w = serve(c.ask);
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    for (const auto& [k, v] : c.want) {
      if (v.empty()) EXPECT_FALSE(w.headers.has(k)) << c.what << ": " << k << " is " << w.headers.get(k);
      else EXPECT_EQ(w.headers.get(k), v) << c.what << ": " << k;
    }
    // No row gives a modification time, so none may be reported.
    EXPECT_FALSE(w.headers.has("Last-Modified")) << c.what;
  }
}

// The parser finds no overlap for a range over zero bytes, which would mean a 416. Empty content
// is answered in full instead.
TEST(ServeContent, EmptyContentIgnoresRange) {
  Ask a;
  a.content = "";
  a.headers = {{"Range", "bytes=0-10"}};
  auto w = serve(a);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.get("Content-Length"), "0");
}

// A 304 carries no body, so an encoding would describe nothing. Cache-Control and ETag stay,
// because a client uses them to refresh the copy it holds. The call is written out here since Ask
// has no field for these extra headers.
TEST(ServeContent, NotModifiedDropsEncoding) {
  Recorder w;
  Request r = testing::makeRequest("GET", "/x");
  r.header.set("If-None-Match", "\"v1\"");
  w.header().set("ETag", "\"v1\"");
  w.header().set("Content-Encoding", "identity");
  w.header().set("Cache-Control", "no-cache");
  StringContent src(kText);
  serveContent(w, r, "a.txt", src);
  EXPECT_EQ(w.code, 304);
  EXPECT_FALSE(w.headers.has("Content-Encoding"));
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("ETag"), "\"v1\"");
}

TEST(ServeContent, NoTagSetMatchesNothing) {
  Ask a;
  a.etag = "";
  // A pair of quotes with nothing between them is a valid tag. It must not be taken as equal to
  // content that has no tag.
  a.headers = {{"If-None-Match", "\"\""}};
  EXPECT_EQ(serve(a).code, 200);
  a.headers = {{"If-Match", "\"v1\""}};
  EXPECT_EQ(serve(a).code, 412);
  // The star asks only whether the content exists, so it matches even without a tag.
  a.headers = {{"If-Match", "*"}};
  EXPECT_EQ(serve(a).code, 200);
}

// Content with a known time answers the date conditions as well; the tags, when asked, come first.
TEST(ServeContent, DatesCountOnceTheTimeIsKnown) {
  const time_t at = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
  // HTTP dates count whole seconds, so one second either way is the closest a date can come
  // without being equal.
  const std::string when = "Mon, 02 Jan 2006 15:04:05 GMT", before = "Mon, 02 Jan 2006 15:04:04 GMT",
                    after = "Mon, 02 Jan 2006 15:04:06 GMT", none = "";
  struct DateCase {
    const char* what;
    std::map<std::string, std::string> headers;
    std::string method, etag;
    time_t modified;
    int code;
    std::string body;
    std::map<std::string, std::string> want;  // headers; "" means absent
  };
  // An equal time counts as not modified: If-Unmodified-Since passes and If-Modified-Since gives
  // 304. One second earlier, 15:04:04 against 15:04:05, turns these into 412 and 200.
  // If-Modified-Since counts for GET and HEAD but not for PUT; If-Unmodified-Since counts for PUT
  // too. A tag condition on the same question overrides the date, and text that is no date is
  // ignored. If-Range wants the exact time, so another date brings the whole content. A 304 keeps
  // Last-Modified only when there is no tag to identify the content.
  const std::vector<DateCase> table = {
      {"plain", {}, "GET", "", at, 200, kText, {{"Last-Modified", when}, {"Content-Length", "20"}}},
      {"unmodified since then", {{"If-Unmodified-Since", when}}, "GET", "", at, 200, kText, {}},
      {"unmodified since later", {{"If-Unmodified-Since", after}}, "GET", "", at, 200, kText, {}},
      {"modified after the date", {{"If-Unmodified-Since", before}}, "GET", "", at, 412, "", {}},
      {"modified after an RFC 850 date",
       {{"If-Unmodified-Since", "Monday, 02-Jan-06 15:04:04 GMT"}},
       "GET",
       "",
       at,
       412,
       "",
       {}},
      {"modified after an asctime date",
       {{"If-Unmodified-Since", "Mon Jan  2 15:04:04 2006"}},
       "GET",
       "",
       at,
       412,
       "",
       {}},
      {"an unmodified-since that is no date", {{"If-Unmodified-Since", "yesterday"}}, "GET", "", at, 200, kText, {}},
      {"unmodified-since on a put", {{"If-Unmodified-Since", before}}, "PUT", "", at, 412, "", {}},
      {"if-match first",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}},
       "GET",
       "\"v1\"",
       at,
       200,
       kText,
       {}},
      {"not modified since",
       {{"If-Modified-Since", when}},
       "GET",
       "",
       at,
       304,
       "",
       {{"Last-Modified", when}, {"Content-Length", none}, {"Content-Type", none}}},
      {"not modified since, tagged",
       {{"If-Modified-Since", after}},
       "GET",
       "\"v1\"",
       at,
       304,
       "",
       {{"Last-Modified", none}, {"ETag", "\"v1\""}}},
      {"modified since", {{"If-Modified-Since", before}}, "GET", "", at, 200, kText, {}},
      {"modified-since on a head", {{"If-Modified-Since", when}}, "HEAD", "", at, 304, "", {}},
      {"modified-since on a put", {{"If-Modified-Since", when}}, "PUT", "", at, 200, kText, {}},
      {"if-none-match first",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", when}},
       "GET",
       "\"v1\"",
       at,
       200,
       kText,
       {}},
      {"if-none-match star without a tag", {{"If-None-Match", "*"}}, "GET", "", at, 304, "", {}},
      {"a range at the time",
       {{"Range", "bytes=0-1"}, {"If-Range", when}},
       "GET",
       "",
       at,
       206,
       "01",
       {{"Content-Range", "bytes 0-1/20"}}},
      {"a range at another time", {{"Range", "bytes=0-1"}, {"If-Range", before}}, "GET", "", at, 200, kText, {}},
      {"a failed range tells no time",
       {{"Range", "bytes=30-"}},
       "GET",
       "",
       at,
       416,
       "invalid range: failed to overlap\n",
       {{"Last-Modified", none}}},
      {"no time: dates never count",
       {{"If-Unmodified-Since", before}, {"If-Modified-Since", after}},
       "GET",
       "",
       0,
       200,
       kText,
       {{"Last-Modified", none}}},
      {"no time: a range at a date is whole",
       {{"Range", "bytes=0-1"}, {"If-Range", when}},
       "GET",
       "",
       0,
       200,
       kText,
       {}},
  };
  for (const auto& c : table) {
    Ask a;
    a.headers = c.headers;
    a.method = c.method;
    // Set even when empty: Ask's own default tag would otherwise be sent along in the rows meant
    // to have none.
    a.etag = c.etag;
    a.modified = c.modified;
    auto w = serve(a);
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(w.headers.has(k)) << c.what << ": " << k << " is " << w.headers.get(k);
      } else {
        EXPECT_EQ(w.headers.get(k), v) << c.what << ": " << k;
      }
    }
  }
}

// Splits a multipart/byteranges body back into its parts: the part headers and the bytes.
struct Part {
  // Names are kept as written and looked up with regard to case, so a test must spell them just as
  // the answer does.
  std::map<std::string, std::string> headers;
  std::string bytes;
};
// Stops at the first thing out of place and returns the parts read so far, so a broken body shows
// as too few parts. closed becomes true only when the final delimiter is also the very end of the
// body.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary, bool& closed) {
  std::vector<Part> parts;
  // The line break before a delimiter belongs to the delimiter and not to the part's bytes. The
  // first one stands at the start of the body and has no such break, hence two forms.
  const std::string open = "--" + boundary + "\r\n", next = "\r\n--" + boundary;
  closed = false;
  if (body.compare(0, open.size(), open) != 0) return parts;
  size_t at = open.size();
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return parts;
    Part p;
    std::string head = body.substr(at, headEnd - at);
    // head ends before the blank line, so its last line has no line break of its own. For that
    // line eol becomes head.size(), and the step of 2 then takes i past the end and stops the
    // loop.
    for (size_t i = 0; i <= head.size();) {
      size_t eol = head.find("\r\n", i);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(i, eol - i);
      size_t colon = line.find(": ");
      if (colon != std::string::npos) p.headers[line.substr(0, colon)] = line.substr(colon + 2);
      i = eol + 2;
    }
    // The search starts right behind the blank line's four characters, where the part's bytes
    // begin.
    size_t end = body.find(next, headEnd + 4);
    if (end == std::string::npos) return parts;
    p.bytes = body.substr(headEnd + 4, end - headEnd - 4);
    parts.push_back(std::move(p));
    at = end + next.size();
    // Two dashes behind the boundary mark the last delimiter; a bare line break means another part
    // follows.
    if (body.compare(at, 4, "--\r\n") == 0) {
      closed = at + 4 == body.size();
      return parts;
    }
    if (body.compare(at, 2, "\r\n") != 0) return parts;
    // Steps over the line break, so that at points to the first header of the next part.
    at += 2;
  }
}

TEST(ServeContent, TwoRangesAreMultipart) {
  Ask a;
  // 3 + 10 = 13 bytes are asked for, fewer than the 20 there are, so the ranges are sent as parts
  // and not replaced by the whole content.
  a.headers = {{"Range", "bytes=0-2, 10-"}};
  auto w = serve(a);
  EXPECT_EQ(w.code, 206);
  std::string type = w.headers.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
  // The boundary is chosen by the server, so the test has to learn it from the header before it
  // can split the body.
  std::string boundary = type.substr(prefix.size());
  EXPECT_FALSE(boundary.empty());
  EXPECT_FALSE(w.headers.has("Content-Range"));
  // The length covers the delimiters and part headers too, not just the 13 bytes of content.
  EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
  bool closed = false;
  auto parts = parseMultipart(w.body, boundary, closed);
  ASSERT_EQ(parts.size(), 2u) << w.body;
  EXPECT_TRUE(closed) << w.body;
  EXPECT_EQ(parts[0].bytes, "012");
  EXPECT_EQ(parts[0].headers["Content-Range"], "bytes 0-2/20");
  EXPECT_EQ(parts[0].headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(parts[1].bytes, "abcdefghij");
  EXPECT_EQ(parts[1].headers["Content-Range"], "bytes 10-19/20");

  // The same asked by HEAD: the same length, no body.
  a.method = "HEAD";
  // This is a separate answer that may have a boundary of its own. For the lengths to agree, a
  // boundary must always be equally long.
  auto h = serve(a);
  EXPECT_EQ(h.code, 206);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(w.body.size()));
}

TEST(ServeContent, TypeTable) {
  // A PNG signature and some padding: enough to be recognised by its first bytes, though not a
  // picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  // A preset type wins, then a known extension in any case, then the first bytes of the content.
  // An "@" suffix makes the ending of "a.png@..." unknown, so that name is sniffed, and a dot in a
  // folder name is no extension. Strings containing a NUL are built with an explicit length, since
  // a plain literal would end at it.
  struct TypeCase {
    const char* what;
    std::string name, content, preset, want;
  } typeCases[] = {
      {"by extension", "a.json", "plain words", "", "application/json"},
      {"extension in any case", "A.HTML", "plain words", "", "text/html; charset=utf-8"},
      {"extension wins over bytes", "a.txt", "<html><body>", "", "text/plain; charset=utf-8"},
      {"sniffed html", "page", "<!DOCTYPE html><p>hi", "", "text/html; charset=utf-8"},
      {"sniffed text", "notes", "just words", "", "text/plain; charset=utf-8"},
      {"sniffed behind a version suffix", "a.png@0123456789abcdef0123456789abcdef01234567", png, "", "image/png"},
      {"unknown extension sniffed", "a.zzz", png, "", "image/png"},
      {"dot in a folder only", "v1.2/readme", "words", "", "text/plain; charset=utf-8"},
      {"binary", "blob", std::string("\x00\x01\x02", 3), "", "application/octet-stream"},
      {"preset kept", "a.txt", "<html>", "text/x-kept", "text/x-kept"},
  };
  for (const auto& c : typeCases) {
    Ask a;
    a.name = c.name;
    a.content = c.content;
    a.presetType = c.preset;
    auto w = serve(a);
    EXPECT_EQ(w.code, 200) << c.what;
    EXPECT_EQ(w.headers.get("Content-Type"), c.want) << c.what;
    // Sniffing reads the start of the content before it is sent; the body must still come out from
    // its first byte.
    EXPECT_EQ(w.body, c.content) << c.what;
  }
}

// Counts every write, to see that a big content goes out in pieces.
class Counting : public Recorder {
 public:
  // Measures the piece and then hands it on, so the body is still collected and can be compared.
  Err write(std::string_view bytes) override {
    writes++;
    biggest = std::max(biggest, bytes.size());
    return Recorder::write(bytes);
  }
  int writes = 0;
  size_t biggest = 0;
};

TEST(ServeContent, StreamsAFileInChunks) {
  testing::TempDir dir;
  std::string big;
  // The size is well over one 64 KiB piece. The alphabet does not fit evenly into 65536 bytes (16
  // are left over), so pieces lost or sent in the wrong order would change the text.
  for (int i = 0; i < 300000; i++) big += char('a' + i % 26);
  std::string path = dir.path() + "/big.bin";
  testing::spit(path, big);
  // The descriptor belongs to the test: both blocks below read through it, and it is closed after
  // them. The first FdContent is gone by the time the second one is built, so it must leave the
  // descriptor open.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    Counting w;
    Request r = testing::makeRequest("GET", "/big");
    FdContent src(fd, int64_t(big.size()));
    serveContent(w, r, "big.bin", src);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, big);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(big.size()));
    // The name decides here: ".bin" gives this type although the bytes are plain letters. The next
    // block serves the same file as "big", which has no extension, and so gets a text type.
    EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_GT(w.writes, 1);
    // With at most 65536 bytes a write, 300000 bytes need at least five.
    EXPECT_LE(w.biggest, size_t(64 * 1024));
  }
  {
    // A range read at its offset, whatever the descriptor's position.
    ::lseek(fd, 7, SEEK_SET);
    Recorder w;
    Request r = testing::makeRequest("GET", "/big");
    // Both ends are included, so this asks for 10 bytes, not 9.
    r.header.set("Range", "bytes=100000-100009");
    FdContent src(fd, int64_t(big.size()));
    serveContent(w, r, "big", src);
    EXPECT_EQ(w.code, 206);
    EXPECT_EQ(w.body, big.substr(100000, 10));
    // Sniffed from the first bytes of the file, not of the range.
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  ::close(fd);
}

// A header names first and last byte, while the parser gives start and length: "0-0" becomes {0,
// 1}, and of 10 bytes "-4" becomes {6, 4} and "5-" becomes {5, 5}. Ranges past the end are dropped
// while another one fits, and noOverlap is the result when none does. Empty list items are
// skipped, so "bytes=" is valid and yields nothing. A number too big for 64 bits is invalid, not
// cut to the size, and the unit must be in lower case.
TEST(Ranges, ParseTable) {
  struct RangeCase {
    const char* header;
    int64_t size;
    RangeParse want;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  } rangeCases[] = {
      {"", 10, RangeParse::ok, {}},
      {"bytes=0-0", 10, RangeParse::ok, {{0, 1}}},
      {"bytes= 2-3 , ,5-", 10, RangeParse::ok, {{2, 2}, {5, 5}}},
      {"bytes=-4", 10, RangeParse::ok, {{6, 4}}},
      {"bytes=20-30,1-2", 10, RangeParse::ok, {{1, 2}}},
      {"bytes=20-30", 10, RangeParse::noOverlap, {}},
      {"bytes=0-", 0, RangeParse::noOverlap, {}},
      {"bytes=", 10, RangeParse::ok, {}},
      {"bytes=1", 10, RangeParse::invalid, {}},
      {"bytes=--1", 10, RangeParse::invalid, {}},
      {"bytes=+1-2", 10, RangeParse::invalid, {}},
      {"bytes=1-99999999999999999999", 10, RangeParse::invalid, {}},
      {"Bytes=1-2", 10, RangeParse::invalid, {}},
  };
  for (const auto& c : rangeCases) {
    std::vector<ByteRange> got;
    EXPECT_EQ(parseRanges(c.header, c.size, got), c.want) << c.header;
    // What the parser leaves in got after a failure is not part of what is checked.
    if (c.want != RangeParse::ok) continue;
    // Stops the test on a difference in count, as the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.ranges.size()) << c.header;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(got[i].length, c.ranges[i].second) << c.header;
    }
  }
}

// scanETag skips leading space and returns the first tag, quotes included, with the text behind
// it. That rest still begins with the comma, so a caller walking a list has to step over it. An
// empty first value means there was no valid tag: no quotes, no closing quote or a space inside.
TEST(ETags, ScanAndCompare) {
  EXPECT_EQ(scanETag(" \"a\", \"b\"").first, "\"a\"");
  EXPECT_EQ(scanETag(" \"a\", \"b\"").second, ", \"b\"");
  EXPECT_EQ(scanETag("W/\"a\"").first, "W/\"a\"");
  EXPECT_EQ(scanETag("a").first, "");
  EXPECT_EQ(scanETag("\"a").first, "");
  EXPECT_EQ(scanETag("\"a b\"").first, "");
  EXPECT_TRUE(etagStrongMatch("\"a\"", "\"a\""));
  // Even two identical weak tags fail the strong comparison, as it needs both sides to be strong.
  EXPECT_FALSE(etagStrongMatch("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(etagStrongMatch("\"a\"", "\"b\""));
  // The weak comparison disregards the W/ mark on either side and compares the quoted part alone.
  EXPECT_TRUE(etagWeakMatch("W/\"a\"", "\"a\""));
  EXPECT_TRUE(etagWeakMatch("\"a\"", "W/\"a\""));
  EXPECT_FALSE(etagWeakMatch("\"a\"", "\"b\""));
}

}  // namespace
}  // namespace torvane
