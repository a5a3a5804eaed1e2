#pragma once
// Reads a server-sent event stream over a raw loopback connection, record by record.
#include <string>

#include "support/http_client.h"

namespace torvane::testing {

class SseClient {
 public:
  // Sends a GET of the path with Accept: text/event-stream and the extra header lines.
  SseClient(int port, const std::string& path, const std::string& extraHeaders = "");
  bool ok() const { return status_ == 200; }
  int status() const { return status_; }
  const std::string& headers() const { return head_; }
  // The next record: the text after "data: ", or ":hb" for a heartbeat; "" after the
  // time or when the stream ended.
  std::string next(int timeoutMs = 5000);
  bool ended() const { return ended_; }
  void close() { conn_.close(); }

 private:
  bool pull(int timeoutMs);
  Conn conn_;
  int status_ = 0;
  std::string head_, raw_, body_;
  bool ended_ = false;
};

}  // namespace torvane::testing
