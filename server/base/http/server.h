#pragma once
// The HTTP/1.1 server: a pool of threads around epoll, Beast's synchronous parser, and a
// base answer writer that behaves as handlers expect of a standard server. Connections
// waiting for a request hold no thread; a request is served to its end on the thread that
// found it ready, its handler reading and writing blocking, and a handler that blocks long
// holds only its own thread (the pool grows for the others, and shrinks back when idle).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/http/request.h"
#include "base/result.h"

namespace torvane {
class TlsServer;
}

namespace torvane {

// How long a client may leave its connection standing still. Only reads are timed:
// answers being written, event streams among them, are never cut.
struct Deadlines {
  std::chrono::milliseconds header{30000};  // a request's headers, from its first byte (a new connection's accept)
  std::chrono::milliseconds idle{120000};   // a kept-alive connection between requests
  std::chrono::milliseconds body{60000};    // a request body without a byte
  // On a port that speaks TLS and plain HTTP, a new connection's first byte, which tells which: a client silent
  // this long is closed without a word.
  std::chrono::milliseconds firstByte{10000};
};
// TORVANE_HEADER_TIMEOUT, TORVANE_IDLE_TIMEOUT and TORVANE_BODY_TIMEOUT, in seconds
// (fractions allowed); one unset or not a positive number keeps its default.
Deadlines deadlinesFromSettings();

// Asked once of each connection as it is accepted, with its socket: one it answers false for is closed at once,
// before a byte of it is read or written. Requests on the connection are not asked again.
using Admit = std::function<bool(int fd)>;

class HttpServer {
 public:
  // Binds the address: "host:port", ":port" for every interface, "[v6]:port". With eitherTls the port speaks
  // TLS and plain HTTP both: a connection whose first byte begins a TLS handshake record is served through a TLS
  // session, any other as plain HTTP, by the same handler. With admit only the connections it lets in are served.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr, Handler handler,
                                                    Deadlines deadlines = Deadlines(),
                                                    std::shared_ptr<const TlsServer> eitherTls = nullptr,
                                                    Admit admit = nullptr);
  ~HttpServer();

  uint16_t port() const;
  // Accepts connections until close(); they are served by the server's pool. Near the
  // descriptor limit a new connection is answered 503 and closed instead.
  void serve();
  void serveInBackground();
  // Stops accepting; open connections carry on, and the pool ends with the last of them.
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the accepting thread, which may outlive this
};

}  // namespace torvane
