// A port that speaks TLS and plain HTTP: the first byte tells which, both reach the same handler, and the TLS
// session carries everything a plain connection does (bodies both ways, files, pipelined requests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/http/content.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/text/base64.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/background_server.h"
#include "support/tls_client.h"

namespace torvane {
namespace {

using testing::dial;
using testing::readToClose;
using testing::TlsClient;

class EitherTest : public ::testing::Test {
 protected:
  void start(Deadlines limits = Deadlines()) {
    cert = selfSignedFor("127.0.0.1");
    ASSERT_FALSE(cert.empty());
    auto tls = TlsServer::make(cert, {"http/1.1"});
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    auto s = HttpServer::listen(
        "127.0.0.1:0",
        [this](ResponseWriter& w, Request& r) {
          if (r.path == "/echo") {
            std::string body;
            char b[8192];
            for (;;) {
              auto got = r.body->read(b, sizeof b);
              if (!got || *got == 0) break;
              body.append(b, *got);
            }
            w.header().set("Content-Length", std::to_string(body.size()));
            w.write(body);
            return;
          }
          if (r.path == "/file") {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return httpError(w, "no file", 500);
            FdContent content(fd, int64_t(std::filesystem::file_size(file)));
            serveContent(w, r, "big.bin", content);
            ::close(fd);
            return;
          }
          std::string words = std::string(r.tls ? "tls" : "plain") + " " + r.path;
          w.header().set("Content-Type", "text/plain");
          w.write(words);
        },
        limits, *tls);
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
  }
  void TearDown() override {
    if (server) server->close();
  }
  TlsCert cert;
  std::string file;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(EitherTest, TheFirstByteTellsTheKind) {
  start();
  // A TLS client offering two protocols agrees on HTTP/1.1 and is served as TLS.
  {
    TlsClient c(port, std::string("\x02h2\x08http/1.1", 12));
    ASSERT_TRUE(c.shook());
    EXPECT_EQ(c.protocol(), "http/1.1");
    ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    testing::Answer a;
    ASSERT_TRUE(c.read(a));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "tls /a");
  }
  // One offering only a protocol not spoken here goes on without one.
  {
    TlsClient c(port, std::string("\x02h2", 3));
    ASSERT_TRUE(c.shook());
    EXPECT_EQ(c.protocol(), "");
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;  // what the answer begins with; "" for no bytes of HTTP at all
  } cases[] = {
      {"plain request", "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a byte of neither", std::string("\x80\x01\x02 junk\r\n\r\n"), "HTTP/1.1 400"},
      {"handshake record of junk", std::string("\x16\x03\x01\x00\x05hello", 10), ""},
  };
  for (const auto& k : cases) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, k.bytes.data(), k.bytes.size(), 0), ssize_t(k.bytes.size()));
    bool closed = false;
    std::string got = readToClose(fd, 5000, closed);
    close(fd);
    EXPECT_TRUE(closed) << k.name;
    if (k.reply.empty()) {
      EXPECT_EQ(got.find("HTTP/"), std::string::npos) << k.name << ": " << got;
    } else {
      EXPECT_EQ(got.substr(0, k.reply.size()), k.reply) << k.name << ": " << got;
    }
  }
  testing::Answer plain = testing::fetch(port, "GET", "/c");
  EXPECT_EQ(plain.body, "plain /c");
}

// A client that says nothing is closed without a word once the first byte is late, and meanwhile holds up
// nobody; one that spoke in time has the whole header deadline.
TEST_F(EitherTest, ASilentClientIsDroppedWithoutAReplyAndHoldsNobody) {
  Deadlines limits;
  limits.firstByte = std::chrono::milliseconds(600);
  start(limits);
  int silent = dial(port);
  ASSERT_GE(silent, 0);
  int late = dial(port);
  ASSERT_GE(late, 0);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    TlsClient c(port);
    ASSERT_TRUE(c.shook());
    ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    testing::Answer a;
    ASSERT_TRUE(c.read(a));
    EXPECT_EQ(a.body, "tls /x");
    EXPECT_EQ(testing::fetch(port, "GET", "/y").body, "plain /y");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600));
  // The second sends its first byte in time and the rest after the first-byte limit.
  ASSERT_EQ(::send(late, "G", 1, 0), 1);
  bool closed = false;
  std::string got = readToClose(silent, 5000, closed);
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(waited, std::chrono::milliseconds(550));
  close(silent);
  std::string rest = "ET /z HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(late, rest.data(), rest.size(), 0), ssize_t(rest.size()));
  got = readToClose(late, 5000, closed);
  close(late);
  EXPECT_NE(got.find("plain /z"), std::string::npos) << got;
}

// Requests sent together in one record are all answered: the session's read-ahead bytes are served without
// waiting for the socket to stir.
TEST_F(EitherTest, PipelinedRequestsOverTlsAreAllAnswered) {
  start();
  TlsClient c(port);
  ASSERT_TRUE(c.shook());
  std::string three;
  for (const char* p : {"/1", "/2", "/3"}) three += std::string("GET ") + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(c.send(three));
  for (const char* p : {"/1", "/2", "/3"}) {
    testing::Answer a;
    ASSERT_TRUE(c.read(a)) << p;
    EXPECT_EQ(a.body, std::string("tls ") + p);
  }
  // Each in a record of its own, sent before any answer: the session reads them ahead together and hands them on
  // one record at a time.
  for (int round = 0; round < 5; round++) {
    for (const char* p : {"/4", "/5", "/6"})
      ASSERT_TRUE(c.send(std::string("GET ") + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (const char* p : {"/4", "/5", "/6"}) {
      testing::Answer a;
      ASSERT_TRUE(c.read(a)) << p;
      EXPECT_EQ(a.body, std::string("tls ") + p);
    }
  }
  // And one by one on the same connection.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(c.send("GET /k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    testing::Answer a;
    ASSERT_TRUE(c.read(a));
    EXPECT_EQ(a.body, "tls /k");
  }
}

TEST_F(EitherTest, BodiesAndFilesCrossTlsWhole) {
  testing::TempDir dir;
  file = dir.path() + "/big.bin";
  std::string bytes;
  for (unsigned i = 0; i < 300000; i++) bytes += char('a' + (i * 7919u) % 26);
  std::ofstream(file, std::ios::binary) << bytes;
  start();
  TlsClient c(port);
  ASSERT_TRUE(c.shook());
  std::string body = bytes.substr(0, 150000);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  testing::Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == body) << a.body.size();
  ASSERT_TRUE(c.send("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == bytes) << a.body.size();
  // A small range of it, which goes with the header in one record.
  ASSERT_TRUE(c.send("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=10-4105\r\n\r\n"));
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, bytes.substr(10, 4096));
}

// The certificate: for the address it names, valid for a year from an hour ago, a P-256 key of its own each time,
// and the pin the one a client computes from what it was served.
TEST_F(EitherTest, TheCertificateAndItsPin) {
  start();
  TlsClient c(port);
  ASSERT_TRUE(c.shook());
  X509* x = c.peer();
  ASSERT_NE(x, nullptr);
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  ASSERT_GT(n, 0);
  unsigned char sum[32];
  unsigned len = 0;
  EVP_Digest(spki, size_t(n), sum, &len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  std::string pin = base64Encode(std::string_view(reinterpret_cast<char*>(sum), len));
  EXPECT_EQ(pin.size(), 44u);
  EXPECT_EQ(publicKeyPin(cert.der), pin);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "127.0.0.1");
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_NE(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE, 0u);
  EXPECT_NE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER, 0u);
  int days = 0, secs = 0;
  time_t now = time(nullptr);
  ASN1_TIME* at = ASN1_TIME_set(nullptr, now);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), at), 1);
  EXPECT_NEAR(days * 86400 + secs, 3600, 5);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notAfter(x)), 1);
  EXPECT_TRUE(days == 365 || days == 366) << days;
  ASN1_TIME_free(at);
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  char group[32] = {};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_NE(publicKeyPin(selfSignedFor("127.0.0.1").der), pin);
  EXPECT_EQ(publicKeyPin("not a certificate"), "");
}

}  // namespace
}  // namespace torvane
