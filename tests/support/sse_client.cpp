/*
 * Turns a chunked HTTP answer into event records. Bytes go from the socket to raw_, pull() strips
 * the chunk framing into body_, and next() cuts records there, so a record may span chunks or
 * share one.
 */
#include "support/sse_client.h"

#include <chrono>
#include <cstdlib>

namespace torvane::testing {

SseClient::SseClient(int port, const std::string& path, const std::string& extraHeaders) : conn_(port) {
  if (!conn_.ok()) return;
  conn_.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + extraHeaders + "\r\n");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (raw_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::string got = conn_.readSome(500);
    if (got.empty() && conn_.closedWithin(0)) break;
    raw_ += got;
  }
  size_t split = raw_.find("\r\n\r\n");
  if (split == std::string::npos) return;
  head_ = raw_.substr(0, split);
  raw_.erase(0, split + 4);
  // Skips the nine characters of "HTTP/1.1 " to reach the code.
  status_ = atoi(head_.c_str() + 9);
}

// Moves whole chunks from raw_ to body_; reads more from the socket when needed.
bool SseClient::pull(int timeoutMs) {
  for (;;) {
    size_t nl = raw_.find("\r\n");
    if (nl != std::string::npos) {
      // The size is hexadecimal: "1a" means 26 bytes. A size of 0 ends the stream.
      size_t n = strtoul(raw_.c_str(), nullptr, 16);
      if (n == 0) {
        ended_ = true;
        return false;
      }
      // The chunk must be whole, closing line break included: "5\r\nhello\r\n" has nl at 1 and
      // needs 10 bytes.
      if (raw_.size() >= nl + 2 + n + 2) {
        body_ += raw_.substr(nl + 2, n);
        raw_.erase(0, nl + 2 + n + 2);
        return true;
      }
    }
    std::string got = conn_.readSome(timeoutMs);
    if (got.empty()) {
      if (conn_.closedWithin(0)) ended_ = true;
      return false;
    }
    raw_ += got;
  }
}

std::string SseClient::next(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Looked for before the end is checked, so records already received are still handed out after
    // the stream closes.
    size_t rec = body_.find("\n\n");
    if (rec != std::string::npos) {
      std::string record = body_.substr(0, rec);
      body_.erase(0, rec + 2);
      if (record.rfind("data: ", 0) == 0) return record.substr(6);
      return record;
    }
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0 || ended_) return "";
    if (!pull(left) && ended_) return "";
  }
}

}  // namespace torvane::testing
