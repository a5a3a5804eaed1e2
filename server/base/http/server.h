#pragma once
// The HTTP/1.1 server: one thread per connection, Beast's synchronous parser, and a
// base answer writer that behaves as handlers expect of a standard server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/request.h"
#include "base/result.h"

namespace torvane {

// How long a client may leave its connection standing still. Only reads are timed:
// answers being written, event streams among them, are never cut.
struct Deadlines {
  std::chrono::milliseconds header{30000};  // a request's headers, from its first byte (a new connection's accept)
  std::chrono::milliseconds idle{120000};   // a kept-alive connection between requests
  std::chrono::milliseconds body{60000};    // a request body without a byte
};
// TORVANE_HEADER_TIMEOUT, TORVANE_IDLE_TIMEOUT and TORVANE_BODY_TIMEOUT, in seconds
// (fractions allowed); one unset or not a positive number keeps its default.
Deadlines deadlinesFromSettings();

class HttpServer {
 public:
  // Binds the address: "host:port", ":port" for every interface, "[v6]:port".
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr, Handler handler,
                                                    Deadlines deadlines = Deadlines());
  ~HttpServer();

  uint16_t port() const;
  // Accepts connections until close(); each is served on a thread of its own. Near the
  // descriptor limit a new connection is answered 503 and closed instead.
  void serve();
  void serveInBackground();
  // Stops accepting; open connections carry on.
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the accepting thread, which may outlive this
};

}  // namespace torvane
