#pragma once
// The HTTP/1.1 server: one thread per connection, Beast's synchronous parser, and a
// base answer writer that behaves as handlers expect of a standard server.
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/request.h"
#include "base/result.h"

namespace torvane {

class HttpServer {
 public:
  // Binds the address: "host:port", ":port" for every interface, "[v6]:port".
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr, Handler handler);
  ~HttpServer();

  uint16_t port() const;
  // Accepts connections until close(); each is served on a thread of its own.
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
