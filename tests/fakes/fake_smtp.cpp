/*
 * Plays an SMTP server on a thread of its own, one connection after another, and keeps what each
 * client sent. serve() accepts, hands the socket to a Conn for line and TLS handling, answers each
 * command by the options, and moves the finished record into done_. The test's thread reads done_
 * and connections_ under mu_, and sessions() sleeps on changed_ until enough records are in. A
 * second client waits in the accept queue until the first one's session ends. makeSelfSigned()
 * writes the certificate files that the options can name.
 */
#include "fakes/fake_smtp.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

namespace torvane::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The certificate is given as both issuer and subject, which fits one that signs itself.
// X509_add_ext puts a copy into the certificate, so the extension made here is freed here.
void addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// One connection: lines in and out over the plain socket, and over TLS once it is on.
class Conn {
 public:
  // Both references must outlive the Conn: reading appends to the record, and TLS runs over the
  // same socket.
  Conn(tcp::socket& sock, SmtpSession& record) : sock_(sock), record_(record) {}

  // False means the client is gone. Most callers can ignore it, as the next read then fails and
  // ends the session.
  bool writeLine(const std::string& line) {
    std::string out = line + "\r\n";
    error_code ec;
    if (tls_) asio::write(*tls_, asio::buffer(out), ec);
    else asio::write(sock_, asio::buffer(out), ec);
    return !ec;
  }

  // One line without its line end; false at the end of the connection.
  bool readLine(std::string& line) {
    for (;;) {
      // What one read brought may hold several lines, so the buffer is searched before the socket
      // is read again.
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (!more()) return false;
    }
  }

  // The message after DATA: everything up to and with the line holding a lone ".".
  bool readData(std::string& data) {
    for (;;) {
      // For "hi\r\n.\r\n" end is 2 and the length 7, so the end mark stays in the data. An empty
      // message is just ".\r\n" with no line end before it; the next line finds that case, and its
      // length is 3.
      size_t end = in_.find("\r\n.\r\n");
      if (in_.rfind(".\r\n", 0) == 0) end = 0;
      if (end != std::string::npos) {
        size_t len = end == 0 && in_.rfind(".\r\n", 0) == 0 ? 3 : end + 5;
        data = in_.substr(0, len);
        in_.erase(0, len);
        return true;
      }
      if (!more()) return false;
    }
  }

  bool startTLS(ssl::context& ctx) {
    // The stream borrows the socket instead of owning it, so serve() can still close it. From here
    // on secure() is true, even if the handshake fails, and reads and writes go through TLS; a
    // failure must therefore end the session.
    tls_.emplace(sock_, ctx);
    error_code ec;
    tls_->handshake(ssl::stream_base::server, ec);
    return !ec;
  }
  bool secure() const { return tls_.has_value(); }

 private:
  bool more() {
    char buf[4096];
    error_code ec;
    size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec) : sock_.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) return false;
    // Only bytes read before STARTTLS took effect are kept here, so a test can check that nothing
    // secret was sent in the clear.
    if (!tls_) record_.plainBytes.append(buf, n);
    in_.append(buf, n);
    return true;
  }

  tcp::socket& sock_;
  SmtpSession& record_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string in_;
};

std::string upper(std::string s) {
  for (char& c : s) c = char(toupper((unsigned char)c));
  return s;
}

}  // namespace

void makeSelfSigned(const std::string& certFile, const std::string& keyFile, const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ips) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("no key");
  X509* cert = X509_new();
  // Versions count from zero, so 2 stands for X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive number of at most 63 bits.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour ago, so a clock slightly behind does not reject it, and until a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn = dnsNames.empty() ? "fake smtp" : dnsNames.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  std::string alt;
  for (const auto& d : dnsNames) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  // The certificate is its own issuer, so it is marked as a CA and may sign certificates as well
  // as handshakes.
  addExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExt(cert, NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) addExt(cert, NID_subject_alt_name, alt);
  if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("could not sign");
  FILE* c = fopen(certFile.c_str(), "w");
  FILE* k = fopen(keyFile.c_str(), "w");
  if (!c || !k) throw std::runtime_error("could not write the certificate");
  PEM_write_X509(c, cert);
  // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(c);
  fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::vector<std::string> SmtpSession::verbs() const {
  std::vector<std::string> out;
  // The word ends at the first space or colon, so "mail FROM:<a@b>" gives "MAIL"; a line with
  // neither is taken whole.
  for (const auto& l : lines) out.push_back(upper(l.text.substr(0, l.text.find_first_of(" :"))));
  return out;
}

std::string SmtpSession::message() const {
  std::string body = data;
  // Only the dot line is cut, so the line end before it stays with the message.
  if (body.size() >= 3 && body.compare(body.size() - 3, 3, ".\r\n") == 0) body.resize(body.size() - 3);
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < body.size(); i++) {
    // One dot is dropped at the start of a line: "..a\r\n.\r\n" comes back as ".a\r\n". Dots
    // further along a line are kept.
    if (lineStart && body[i] == '.') {
      lineStart = false;
      continue;
    }
    out += body[i];
    lineStart = body[i] == '\n';
  }
  return out;
}

struct FakeSmtp::Impl {
  asio::io_context ioc;
  // The acceptor is built on ioc, so ioc has to be declared before it.
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::atomic<bool> stopping{false};
};

FakeSmtp::FakeSmtp(FakeSmtpOptions options) : options_(std::move(options)), impl_(new Impl) {
  tcp::endpoint at(asio::ip::make_address(options_.address), options_.port);
  try {
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
  } catch (...) {
    // A constructor that throws never reaches the destructor, so the raw pointer is freed here.
    delete impl_;
    throw;
  }
  // With port 0 asked for, this is the port the system picked; the destructor connects to it as
  // well.
  port_ = impl_->acceptor.local_endpoint().port();
  if (!options_.certFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options_.certFile);
    impl_->tls->use_private_key_file(options_.keyFile, ssl::context::pem);
  }
  thread_ = std::thread([this] { serve(); });
}

FakeSmtp::~FakeSmtp() {
  // Set before the connection below, so that serve() sees it when accept returns and leaves
  // instead of serving one more client. The join also waits for a session still running, so a test
  // must close its client first.
  impl_->stopping = true;
  // Wake the blocked accept with a connection of our own.
  try {
    asio::io_context ioc;
    tcp::socket poke(ioc);
    error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address(options_.address), port_), ec);
  } catch (...) {
  }
  thread_.join();
  delete impl_;
}

size_t FakeSmtp::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::vector<SmtpSession> FakeSmtp::sessions(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // After ten seconds the wait gives up and returns what there is, so a caller must check the size
  // before it indexes.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_.size() >= n; });
  return done_;
}

void FakeSmtp::serve() {
  for (;;) {
    tcp::socket sock(impl_->ioc);
    error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (impl_->stopping) return;
    if (ec) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted on arrival, while done_ grows only when a session ends; a connection still open
      // shows up here alone.
      connections_++;
    }
    SmtpSession record;
    Conn conn(sock, record);
    std::string line;
    if (options_.silent) {
      // Reads until the client gives up. No command lines are recorded, but the raw bytes still
      // land in plainBytes.
      while (conn.readLine(line)) {
      }
    } else if (conn.writeLine("220 fake.test ESMTP ready")) {
      while (conn.readLine(line)) {
        // The TLS mark is taken as the line is handled, so the STARTTLS command itself counts as
        // plain.
        record.lines.push_back({line, conn.secure()});
        std::string verb = upper(line.substr(0, line.find_first_of(" :")));
        if (verb == "EHLO") {
          if (options_.refuseEhlo) {
            conn.writeLine("502 5.5.1 EHLO not here");
            continue;
          }
          std::vector<std::string> ext = {"fake.test greets you"};
          if (impl_->tls && !conn.secure()) ext.push_back("STARTTLS");
          for (const auto& e : options_.extensions) ext.push_back(e);
          // Each line but the last carries "250-", and the last "250 ", which tells the client
          // that the list is over.
          for (size_t i = 0; i < ext.size(); i++)
            conn.writeLine("250" + std::string(i + 1 < ext.size() ? "-" : " ") + ext[i]);
        } else if (verb == "HELO") {
          conn.writeLine("250 fake.test");
        } else if (verb == "STARTTLS" && impl_->tls && !conn.secure()) {
          // The reply must leave in plain text before the handshake starts. The stray line goes
          // out in the same write, right behind it.
          conn.writeLine(options_.strayAfterStartTLS ? "220 go ahead\r\n250 stray" : "220 go ahead");
          if (!conn.startTLS(*impl_->tls)) {
            record.tlsFailed = true;
            break;
          }
        } else if (verb == "AUTH") {
          conn.writeLine(options_.authCode == 235 ? "235 2.7.0 welcome"
                                                  : std::to_string(options_.authCode) + " 5.7.8 no");
        } else if (verb == "MAIL") {
          conn.writeLine("250 2.1.0 ok");
        } else if (verb == "RCPT") {
          conn.writeLine(options_.rcptCode == 250 ? "250 2.1.5 ok"
                                                  : std::to_string(options_.rcptCode) + " 5.1.1 no such mailbox");
        } else if (verb == "DATA") {
          conn.writeLine("354 end with a lone dot");
          // False means the connection ended before the lone dot; data then stays as it was. A
          // second message in one session replaces the first.
          if (!conn.readData(record.data)) break;
          conn.writeLine("250 2.0.0 queued");
        } else if (verb == "QUIT") {
          conn.writeLine("221 2.0.0 bye");
          break;
        } else {
          conn.writeLine("500 5.5.2 what");
        }
      }
    }
    error_code ignored;
    sock.close(ignored);
    std::lock_guard<std::mutex> lock(mu_);
    // The record is handed over only after the socket is closed, so a test that sessions() wakes
    // sees it complete.
    done_.push_back(std::move(record));
    changed_.notify_all();
  }
}

}  // namespace torvane::testing
