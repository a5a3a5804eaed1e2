#pragma once
// TLS for the HTTP server: a certificate made here, the server's settings built from it, and one connection's
// session over the connection's own socket. The session reads and writes through the socket as the server's
// plain connections do: reads that may not wait, reads that wait under the socket's receive timeout, and writes
// that block.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace torvane {

// A certificate (DER) and its private key (PKCS #8 DER); empty when it could not be made.
struct TlsCert {
  std::string der;
  std::string key;
  bool empty() const { return der.empty() || key.empty(); }
};

// A self-signed certificate for one IP address (its common name too) with a new P-256 key: serial number the
// time in nanoseconds, valid from an hour ago to a calendar year from now, for digital signatures by a server.
TlsCert selfSignedFor(const std::string& ip);

// The standard Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo; "" when the DER does not parse.
std::string publicKeyPin(const std::string& der);

// What a server's connections share, read-only once made: the certificate and the application protocols it
// agrees to (in its order of preference; a client offering none of them goes on without one).
class TlsServer {
 public:
  static Result<std::shared_ptr<TlsServer>> make(const TlsCert& cert, std::vector<std::string> protocols);
  ~TlsServer();
  SSL_CTX* ctx() const { return ctx_; }

 private:
  TlsServer() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string wire_;  // the protocols as ALPN lists them
};

// One connection's TLS session. Used by one thread at a time.
class TlsConn {
 public:
  TlsConn(const TlsServer& server, int fd);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  // One step of the handshake, never waiting for bytes: 1 done, 0 more bytes are needed, -1 it failed.
  int handshake();
  // As recv: bytes read, 0 at the end, -1 with errno (EAGAIN when nothing can be read yet). Without wait it never
  // waits for bytes; with wait it waits as the socket's receive timeout lets it.
  ssize_t read(char* out, size_t n, bool wait);
  // Writes all of the bytes, blocking; false when the connection failed.
  bool write(const char* p, size_t n);
  // Bytes the session took from the socket and has not handed on: a read would find something without the
  // socket's readiness, unless the last read already wanted more.
  bool holds() const;
  // The protocol agreed on, "" for none.
  std::string protocol() const;
  // Says goodbye without waiting; the socket stays the caller's to close.
  void close();

  struct Io;

 private:
  SSL* ssl_ = nullptr;
  int fd_;
  bool wait_ = false, quiet_ = false, drained_ = false;
  friend struct Io;
};

}  // namespace torvane
