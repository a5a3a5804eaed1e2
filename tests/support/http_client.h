#pragma once
// A plain HTTP/1.1 client over a loopback socket, reading answers byte-exactly, so
// tests can see headers, framing and when the server closes.
#include <map>
#include <string>

namespace torvane::testing {

struct Answer {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// A socket connected to 127.0.0.1 at the port; -1 when it did not connect. Safe to call after a fork.
int dial(int port);

class Conn {
 public:
  explicit Conn(int port);
  ~Conn();
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one answer; a HEAD answer has no body whatever its headers say.
  bool read(Answer& out, bool head = false, int timeoutMs = 10000);
  // Raw bytes available within the time, "" when none.
  std::string readSome(int timeoutMs);
  // True when the server closed the connection within the time.
  bool closedWithin(int timeoutMs);
  void close();
  int fd() const { return fd_; }

 private:
  bool fill(int timeoutMs);
  bool readLine(std::string& line, int timeoutMs);
  bool readN(size_t n, std::string& out, int timeoutMs);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection; Host is 127.0.0.1 unless the extra headers give one.
Answer fetch(int port, const std::string& method, const std::string& path, const std::string& extraHeaders = "",
             const std::string& body = "");

// Raises the soft descriptor limit to at least want, for a test that holds thousands of sockets; false when the
// hard limit is below it.
bool raiseOwnLimit(unsigned long want);

// A free loopback port (bound and released).
int freePort();

}  // namespace torvane::testing
