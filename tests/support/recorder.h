/*
 * Lets a handler be called directly: makeRequest builds its request, the handler answers through
 * the ResponseWriter calls, and the test reads the public fields afterwards.
 */
#pragma once
// An answer writer that keeps what a handler wrote, for tests without a socket.
#include <string>

#include "base/http/request.h"

namespace torvane::testing {

class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int c) override {
    // The first code stands: 404 and then 500 leaves 404, and a body written first fixes 200.
    if (code == 0) code = c;
  }
  Err write(std::string_view bytes) override {
    if (code == 0) code = 200;
    body.append(bytes);
    return std::nullopt;
  }
  Err flush() override { return std::nullopt; }
  void closeAfterAnswer() override { closing = true; }
  int status() const override { return code; }

  Headers headers;
  int code = 0;
  std::string body;
  bool closing = false;
};

inline Request makeRequest(std::string method, std::string target, std::string body = "") {
  Request r;
  r.method = std::move(method);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.host = "torvane.test";
  r.header.set("Host", r.host);
  // Measured before the body is moved away on the next line.
  r.contentLength = int64_t(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace torvane::testing
