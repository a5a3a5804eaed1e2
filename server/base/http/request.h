#pragma once
// A transport-neutral HTTP request and the answer writer that handlers use.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/headers.h"
#include "base/result.h"
#include "base/task/task.h"

namespace torvane {

// The request body. read answers 0 at its end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads at most `cap` bytes of a body; a byte more and the read fails with `over`.
class CappedBody : public BodyReader {
 public:
  CappedBody(BodyReader& body, int64_t cap, const Refusal& over) : body_(body), left_(cap < 0 ? 0 : cap), over_(over) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  BodyReader& body_;
  int64_t left_;
  const Refusal& over_;
};

// A body held in memory: for tests and for requests made inside the program.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t at_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";  // decoded
  std::string rawPath;     // as sent, escaped; empty when it equals path
  std::string rawQuery;
  int versionMajor = 1, versionMinor = 1;
  Headers header;
  std::string host;        // the Host header, or the host of an absolute target
  std::string remoteAddr;  // "ip:port"
  bool tls = false;
  int64_t contentLength = 0;  // -1 when unknown (chunked)
  std::shared_ptr<BodyReader> body;
  Context ctx;
  std::map<std::string, std::string> pathValues;
  // Set by a handler for the handlers it calls, never from the wire.
  std::map<std::string, std::string> marks;

  // The escaped path as sent.
  std::string escapedPath() const { return rawPath.empty() ? path : rawPath; }
  std::string pathValue(const std::string& name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  // Reads from the body; 0 at its end (or when there is none).
  Result<size_t> read(char* buf, size_t n);
  // Reads up to limit bytes. tooLong tells whether more followed.
  Result<std::string> readUpTo(size_t limit, bool* tooLong = nullptr);
};

// Writes an answer. The base writer of the server gives an implicit 200 on the first
// write, a Date, a sniffed Content-Type, Content-Length or chunked, and no body for
// HEAD, 1xx, 204 and 304. Decorators wrap another writer (WriterDecorator).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int code) = 0;
  virtual Err write(std::string_view bytes) = 0;
  virtual Err flush() = 0;
  // Sends length bytes of an open file from the offset as body, as write would. The server's own writer hands a
  // plain connection's file to the kernel (sendfile); every other writer, decorators among them, reads it and
  // writes the bytes. An error too when the file ends before length bytes.
  virtual Err sendFile(int fd, int64_t offset, int64_t length);
  // The connection is closed once this answer is done.
  virtual void closeAfterAnswer() = 0;
  // The status sent or about to be sent; 0 before writeHeader or the first write.
  virtual int status() const = 0;
};

class WriterDecorator : public ResponseWriter {
 public:
  explicit WriterDecorator(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override { inner_.writeHeader(code); }
  Err write(std::string_view bytes) override { return inner_.write(bytes); }
  Err flush() override { return inner_.flush(); }
  void closeAfterAnswer() override { inner_.closeAfterAnswer(); }
  int status() const override { return inner_.status(); }

 protected:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error: the words and a newline, text/plain, nosniff, no Content-Length.
void httpError(ResponseWriter& w, std::string_view words, int code);
// The reason phrase of a status code ("Not Found").
const char* statusText(int code);

// Percent-decoding of a path ("+" stays) and of a query component ("+" is a blank).
Result<std::string> unescapePath(std::string_view s);
Result<std::string> unescapeQuery(std::string_view s);
// A query's values by key, each decoded, in the order given.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw);
// Keys in sorted order, each value form-escaped.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values);
std::string queryEscape(std::string_view s);

// Escapes a path for a URL (keeps "/"), or one segment of it (escapes "/" too).
std::string escapePathText(std::string_view s);
std::string escapePathSegment(std::string_view s);
// Letters, digits and the kept characters as they are; every other byte as %XX.
std::string escapeKeeping(std::string_view s, const char* kept);

}  // namespace torvane
