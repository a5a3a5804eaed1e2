/*
 * Runs TLS 1.2 and later as a server over sockets that the caller opens and closes.
 * TlsServer::make loads a certificate, such as one from selfSignedFor, into one OpenSSL context,
 * and every TlsConn takes its session from it. OpenSSL reaches the socket through the callbacks in
 * Io, which read wait_ and quiet_ from the TlsConn and set drained_ to report an empty socket. A
 * connection repeats handshake() until it stops answering 0, then reads and writes, and calls
 * close() last.
 */
#include "base/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/text/base64.h"

namespace torvane {
namespace {

// Given a null pointer, i2d allocates the buffer itself, so it has to go back through
// OPENSSL_free. Empty on failure.
std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return der;
}

std::string keyDerOf(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(key, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  OPENSSL_free(out);
  return der;
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext is freed here either way.
bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A year on by the calendar: the same day and time of the next year (29 February becomes 1 March).
time_t yearOn(time_t now) {
  tm t{};
  gmtime_r(&now, &t);
  t.tm_year += 1;
  return timegm(&t);
}

}  // namespace

// Every call makes a new key, so the pin of the result changes too. Failure at any step gives back
// a default TlsCert.
TlsCert selfSignedFor(const std::string& ip) {
  TlsCert cert;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    time_t now = time(nullptr);
    X509_NAME* name = X509_get_subject_name(x);
    // The chain stops at the first failure, and its order matters: the issuer copies the name once
    // CN is in it, and the signature comes last because it covers everything before it. Version 2
    // is the encoding of X.509 v3, which extensions require. Validity starts 3600 seconds back, so
    // a client whose clock runs a little behind still accepts it.
    ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), uint64_t(nanos)) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now) &&
         ASN1_TIME_set(X509_getm_notAfter(x), yearOn(now)) && X509_set_pubkey(x, key) == 1 &&
         addExtension(x, NID_key_usage, "critical,digitalSignature") &&
         addExtension(x, NID_ext_key_usage, "serverAuth") &&
         addExtension(x, NID_subject_alt_name, ("IP:" + ip).c_str()) && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    cert.der = derOf(x);
    cert.key = keyDerOf(key);
  }
  if (!ok || cert.empty()) cert = TlsCert{};
  X509_free(x);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return cert;
}

// Hashes the public key structure rather than the whole certificate, so a certificate reissued for
// the same key keeps its pin. Empty when der does not parse.
std::string publicKeyPin(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) {
    ERR_clear_error();
    return "";
  }
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(spki, size_t(n), sum);
  OPENSSL_free(spki);
  return base64Encode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

// The session's reads and writes go to its socket as the server's own do: a read that may not wait is a recv that
// does not; a read that may waits under the socket's receive timeout; writes block, and never raise SIGPIPE.
struct TlsConn::Io {
  // Built once, on first use, and shared by all connections for the life of the process.
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "torvane connection");
      BIO_meth_set_read_ex(b, read);
      BIO_meth_set_write_ex(b, write);
      BIO_meth_set_ctrl(b, ctrl);
      BIO_meth_set_create(b, [](BIO* bio) {
        // OpenSSL refuses to read or write through a BIO not marked as initialised.
        BIO_set_init(bio, 1);
        return 1;
      });
      return b;
    }();
    return m;
  }
  static int read(BIO* b, char* out, size_t n, size_t* got) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
      ssize_t k = ::recv(c->fd_, out, n, c->wait_ ? 0 : MSG_DONTWAIT);
      if (k > 0) {
        *got = size_t(k);
        return 1;
      }
      if (k == 0) return 0;
      // A waiting read is not restarted after a signal, since that would begin the full receive
      // timeout again; it ends as a retry instead.
      if (errno == EINTR && !c->wait_) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_read(b);
        // Tells holds() that whatever is still buffered cannot be finished without more bytes from
        // the socket.
        c->drained_ = true;
      }
      return 0;
    }
  }
  static int write(BIO* b, const char* p, size_t n, size_t* put) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
      // Once close() has set quiet_, a full send buffer makes this fail at once rather than hold
      // the thread.
      ssize_t k = ::send(c->fd_, p, n, MSG_NOSIGNAL | (c->quiet_ ? MSG_DONTWAIT : 0));
      if (k >= 0) {
        *put = size_t(k);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
      return 0;
    }
  }
  // The handshake flushes its BIO and fails unless that answers 1, though nothing is buffered
  // here.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

Result<std::shared_ptr<TlsServer>> TlsServer::make(const TlsCert& cert, std::vector<std::string> protocols) {
  if (cert.empty()) return Error("tls: no certificate");
  std::shared_ptr<TlsServer> s(new TlsServer());
  // Builds the ALPN wire form, a length byte before each name: "h2" becomes 02 68 32. Hence the
  // limits of 1 to 255 bytes.
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) return Error("tls: a protocol name of " + std::to_string(p.size()) + " bytes");
    s->wire_ += char(p.size());
    s->wire_ += p;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Handed over at once, so each early return below frees the context through the destructor.
  s->ctx_ = ctx;
  if (!ctx) return Error("tls: no context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Records are read ahead, a whole one or more in one receive: the server asks holds() before it waits.
  SSL_CTX_set_read_ahead(ctx, 1);
  const unsigned char* c = reinterpret_cast<const unsigned char*>(cert.der.data());
  const unsigned char* k = reinterpret_cast<const unsigned char*>(cert.key.data());
  X509* x = d2i_X509(nullptr, &c, long(cert.der.size()));
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, long(cert.key.size()));
  bool ok = x && key && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  // The context holds its own references by now; these drop only the local ones.
  X509_free(x);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return Error("tls: the certificate or its key does not load");
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
         void* arg) -> int {
        auto* self = static_cast<TlsServer*>(arg);
        if (self->wire_.empty()) return SSL_TLSEXT_ERR_NOACK;
        unsigned char* chosen = nullptr;
        unsigned char chosenLen = 0;
        const auto* ours = reinterpret_cast<const unsigned char*>(self->wire_.data());
        // Our list goes first, so its order decides: with "h2" before "http/1.1", a client
        // offering both gets "h2". Without a common name the handshake goes on with no protocol
        // chosen.
        if (SSL_select_next_proto(&chosen, &chosenLen, ours, unsigned(self->wire_.size()), in, inLen) !=
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = chosen;
        *outLen = chosenLen;
        return SSL_TLSEXT_ERR_OK;
      },
      s.get());
  return s;
}

TlsServer::~TlsServer() {
  if (ctx_) SSL_CTX_free(ctx_);
}

TlsConn::TlsConn(const TlsServer& server, int fd) : fd_(fd) {
  SSL* ssl = SSL_new(server.ctx());
  BIO* bio = ssl ? BIO_new(Io::method()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  // The BIO points back at this object, which therefore must stay at its address while the session
  // lives.
  BIO_set_data(bio, this);
  // One BIO serves both directions, and the session takes over its single reference, so SSL_free
  // releases it too.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
}

// 1 when done, 0 when it must be called again once the socket is ready, -1 when it failed.
int TlsConn::handshake() {
  ERR_clear_error();
  wait_ = false;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return 1;
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

ssize_t TlsConn::read(char* out, size_t n, bool wait) {
  if (n == 0) return 0;
  // SSL_get_error also looks at the thread's error queue, where a leftover from another session
  // would pass for a failure of this one.
  ERR_clear_error();
  wait_ = wait;
  drained_ = false;
  size_t got = 0;
  if (SSL_read_ex(ssl_, out, n, &got) == 1) return ssize_t(got);
  int e = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // Stands both for no bytes yet and, with wait, for a receive timeout that ran out.
    errno = EAGAIN;
    return -1;
  }
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  errno = ECONNRESET;
  return -1;
}

// False may come after part of the data has gone out, so the same bytes must not simply be sent
// again.
bool TlsConn::write(const char* p, size_t n) {
  while (n > 0) {
    ERR_clear_error();
    size_t put = 0;
    if (SSL_write_ex(ssl_, p, n, &put) != 1) {
      ERR_clear_error();
      return false;
    }
    p += put;
    n -= put;
  }
  return true;
}

// Bytes already taken off the socket no longer wake epoll, so they must be asked for here. If 3000
// bytes of a 5000-byte record are buffered, SSL_has_pending stays true, but the read that found
// the socket empty set drained_, and the answer is false: wait for the rest.
bool TlsConn::holds() const { return SSL_pending(ssl_) > 0 || (!drained_ && SSL_has_pending(ssl_) == 1); }

std::string TlsConn::protocol() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

// Sends the closing alert without waiting for the peer's. Before the handshake is finished there
// is no session to end, and SSL_shutdown would be an error.
void TlsConn::close() {
  if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  quiet_ = true;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace torvane
