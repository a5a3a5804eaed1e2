#pragma once
// Raw loopback connections for tests that watch the bytes: a TLS client over a socket that reads answers whose
// length is declared, and everything a server sends until it closes.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <string>

#include "support/http_client.h"

namespace torvane::testing {

class TlsClient {
 public:
  explicit TlsClient(int port, const std::string& alpn = "") : TlsClient(Adopt{dial(port)}, alpn) {}
  // Over a connected socket of the caller's, which the client then owns.
  struct Adopt {
    int fd;
  };
  TlsClient(Adopt socket, const std::string& alpn = "") {
    // A server that closes before the handshake is through is an answer to see, not the end of the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket.fd;
    ssl_ = SSL_new(ctx_);
    if (!alpn.empty()) SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), alpn.size());
    SSL_set_fd(ssl_, fd_);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    shook_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool shook() const { return shook_; }
  std::string protocol() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
  }
  X509* peer() const { return SSL_get0_peer_certificate(ssl_); }
  bool send(const std::string& bytes) {
    size_t put = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1 && put == bytes.size();
  }
  // One answer: its status line and headers, and as many body bytes as Content-Length says.
  bool read(Answer& a) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    a = Answer();
    size_t line = head.find("\r\n");
    a.statusLine = head.substr(0, line);
    a.status = std::stoi(a.statusLine.substr(9, 3));
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& ch : name) ch = char(tolower(static_cast<unsigned char>(ch)));
      a.headers.emplace(name, field.substr(colon + 2));
      line = next;
    }
    size_t length = std::stoul(a.header("content-length").empty() ? "0" : a.header("content-length"));
    while (buf_.size() < length)
      if (!fill()) return false;
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

 private:
  bool fill() {
    char b[65536];
    size_t got = 0;
    if (SSL_read_ex(ssl_, b, sizeof b, &got) != 1) return false;
    buf_.append(b, got);
    return true;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool shook_ = false;
  std::string buf_;
};

// Raw bytes until the server closes or the time runs out; closed says which.
inline std::string readToClose(int fd, int timeoutMs, bool& closed) {
  std::string got;
  closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return got;
    char b[4096];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      closed = true;
      return got;
    }
    got.append(b, size_t(n));
  }
}

}  // namespace torvane::testing
