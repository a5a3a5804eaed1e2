#include "accounts/smtp.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>

#include "base/log.h"
#include "base/settings.h"
#include "base/task/task.h"
#include "base/text/base64.h"

namespace torvane {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A reply line is at most 512 bytes by the standard; this leaves room for lax servers while
// keeping a hostile one from filling memory.
constexpr size_t kLineMax = 4096;
constexpr size_t kReplyMax = 64 * 1024;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and its separator
};

// Reply text goes into errors and so into the log: control characters are shown as blanks so a
// server cannot write log lines of its own.
std::string shown(const Reply& r) {
  std::string out = std::to_string(r.code);
  for (const std::string& line : r.lines) {
    out += ' ';
    for (char c : line) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    if (out.size() > 512) break;
  }
  return out.substr(0, 512);
}

Error refused(const char* step, const Reply& r) { return Error(std::string("smtp: ") + step + ": " + shown(r)); }

// A code is wanted exactly (250), by its first two digits (25) or by its first digit (2).
bool wanted(int code, int want) {
  if (want >= 100) return code == want;
  if (want >= 10) return code / 10 == want;
  return code / 100 == want;
}

// Every line ends in CR LF (a lone CR or LF becomes one), a "." that starts a line is doubled,
// and the end-of-data line follows.
std::string dotStuffed(std::string_view m) {
  std::string out;
  out.reserve(m.size() + m.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < m.size(); i++) {
    char c = m[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < m.size() && m[i + 1] == '\n') i++;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool loopbackName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

class Session {
 public:
  explicit Session(const SmtpLimits& limits) : limits_(limits) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  Err connect(const std::string& host, const std::string& port) {
    Deadline until = Clock::now() + limits_.connect;
    tcp::resolver resolver(ioc_);
    error_code ec;
    tcp::resolver::results_type found;
    bool done = false;
    resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      found = std::move(r);
      done = true;
    });
    if (!run(until, done, &resolver))
      return Error("smtp: connecting to " + host + ":" + port + " timed out", ErrorCode::deadline);
    if (ec) return Error::fromErrorCode(ec, "smtp: " + host + ":" + port + ": " + ec.message());
    done = false;
    asio::async_connect(sock_, found, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!run(until, done)) return Error("smtp: connecting to " + host + ":" + port + " timed out", ErrorCode::deadline);
    if (ec) return Error::fromErrorCode(ec, "smtp: " + host + ":" + port + ": " + ec.message());
    return std::nullopt;
  }

  // One deadline covers the whole exchange after the connection is made.
  void startClock() { deadline_ = Clock::now() + limits_.exchange; }
  bool secure() const { return tls_.has_value(); }
  bool buffered() const { return !in_.empty(); }

  Result<Reply> reply() {
    Reply r;
    size_t total = 0;
    for (;;) {
      auto line = readLine();
      if (!line) return line.error();
      total += line->size();
      const std::string& l = *line;
      if (l.size() < 3 || !isdigit((unsigned char)l[0]) || !isdigit((unsigned char)l[1]) ||
          !isdigit((unsigned char)l[2]) || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return Error("smtp: not an SMTP reply");
      int code = std::stoi(l.substr(0, 3));
      if (!r.lines.empty() && code != r.code) return Error("smtp: a reply changed its code midway");
      r.code = code;
      r.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      if (l.size() <= 3 || l[3] == ' ') return r;
      if (total > kReplyMax) return Error("smtp: reply too long");
    }
  }

  Err send(std::string_view bytes) {
    error_code ec;
    bool done = false;
    auto onWritten = [&](error_code e, size_t) {
      ec = e;
      done = true;
    };
    if (tls_) asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), onWritten);
    else asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), onWritten);
    if (!run(deadline_, done)) return Error("smtp: timed out", ErrorCode::deadline);
    if (ec) return Error::fromErrorCode(ec, "smtp: " + ec.message());
    return std::nullopt;
  }

  // Sends the line and reads the reply, whatever its code.
  Result<Reply> ask(const std::string& line) {
    if (auto err = send(line + "\r\n")) return *err;
    return reply();
  }

  // The same, with an unwanted code as an error that names the step, never the line (an AUTH
  // line carries the password).
  Result<Reply> command(const std::string& line, int want, const char* step) {
    auto r = ask(line);
    if (!r) return r.error();
    if (!wanted(r->code, want)) return refused(step, *r);
    return r;
  }

  Err startTLS(const std::string& host) {
    try {
      ctx_.emplace(ssl::context::tls_client);
      ctx_->set_default_verify_paths();
      ctx_->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
      tls_.emplace(sock_, *ctx_);
    } catch (const std::exception& e) {
      return Error(std::string("smtp: tls: ") + e.what());
    }
    SSL* s = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    error_code notIP;
    asio::ip::make_address(host, notIP);
    if (!notIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      SSL_set_tlsext_host_name(s, host.c_str());
    }
    error_code ec;
    bool done = false;
    tls_->async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!run(deadline_, done)) return Error("smtp: tls: timed out", ErrorCode::deadline);
    if (ec) {
      std::string why = ec.message();
      long verify = SSL_get_verify_result(s);
      if (verify != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(verify));
      return Error("smtp: tls: " + why);
    }
    return std::nullopt;
  }

 private:
  Result<std::string> readLine() {
    for (;;) {
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (in_.size() > kLineMax) return Error("smtp: reply line too long");
      char buf[4096];
      size_t got = 0;
      error_code ec;
      bool done = false;
      auto onRead = [&](error_code e, size_t n) {
        ec = e;
        got = n;
        done = true;
      };
      if (tls_) tls_->async_read_some(asio::buffer(buf), onRead);
      else sock_.async_read_some(asio::buffer(buf), onRead);
      if (!run(deadline_, done)) return Error("smtp: timed out", ErrorCode::deadline);
      if (ec)
        return Error::fromErrorCode(
            ec, ec == asio::error::eof ? "smtp: the server closed the connection" : "smtp: " + ec.message());
      in_.append(buf, got);
    }
  }

  // Runs the started operation until it completes or the time is up. On time-out the socket is
  // closed, which ends the operation, and its handler is run before returning.
  bool run(Deadline until, const bool& done, tcp::resolver* resolver = nullptr) {
    ioc_.restart();
    ioc_.run_until(until);
    if (done) return true;
    if (resolver) resolver->cancel();
    close();
    ioc_.restart();
    ioc_.run();
    return false;
  }

  void close() {
    error_code ignored;
    sock_.close(ignored);
  }

  SmtpLimits limits_;
  Deadline deadline_ = Clock::now();
  asio::io_context ioc_{1};
  tcp::socket sock_{ioc_};
  std::optional<ssl::context> ctx_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  std::string in_;
};

// The extensions an EHLO reply names, keyed in upper case; each value is its parameters.
std::map<std::string, std::string> extensionsOf(const Reply& r) {
  std::map<std::string, std::string> ext;
  for (size_t i = 1; i < r.lines.size(); i++) {
    const std::string& line = r.lines[i];
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    for (char& c : key) c = char(toupper((unsigned char)c));
    ext[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return ext;
}

Result<std::map<std::string, std::string>> ehlo(Session& s) {
  auto r = s.command("EHLO localhost", 250, "EHLO");
  if (!r) return r.error();
  return extensionsOf(*r);
}

Err exchange(const std::string& host, const std::string& from, const std::string& to, const std::string& message,
             const SmtpLimits& limits) {
  std::string port = setting("SMTP_PORT", "587");
  Session s(limits);
  if (auto err = s.connect(host, port)) return err;
  s.startClock();

  auto greeting = s.reply();
  if (!greeting) return greeting.error();
  if (greeting->code != 220) return refused("greeting", *greeting);

  std::map<std::string, std::string> ext;
  auto hello = s.ask("EHLO localhost");
  if (!hello) return hello.error();
  if (hello->code == 250) {
    ext = extensionsOf(*hello);
  } else if (auto r = s.command("HELO localhost", 250, "HELO"); !r) {
    return r.error();
  }

  if (ext.count("STARTTLS")) {
    auto r = s.command("STARTTLS", 220, "STARTTLS");
    if (!r) return r.error();
    // Anything sent before the handshake would be read as if it had come over TLS.
    if (s.buffered()) return Error("smtp: the server sent more before TLS began");
    if (auto err = s.startTLS(host)) return err;
    auto again = ehlo(s);
    if (!again) return again.error();
    ext = std::move(*again);
  }

  if (!s.secure() && !loopbackName(host)) return Error("smtp: no credentials over an unencrypted connection");
  std::string plain = std::string(1, '\0') + envText("SMTP_USER") + std::string(1, '\0') + envText("SMTP_PASS");
  auto auth = s.ask("AUTH PLAIN " + base64Encode(plain));
  if (!auth) return auth.error();
  if (auth->code == 334) {
    // PLAIN gave everything at once; a server that asks for more is told to stop.
    (void)s.ask("*");
    return refused("AUTH", *auth);
  }
  if (auth->code != 235) return refused("AUTH", *auth);

  std::string mail = "MAIL FROM:<" + from + ">";
  if (ext.count("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.count("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = s.command(mail, 250, "MAIL FROM"); !r) return r.error();
  if (auto r = s.command("RCPT TO:<" + to + ">", 25, "RCPT TO"); !r) return r.error();
  if (auto r = s.command("DATA", 354, "DATA"); !r) return r.error();
  if (auto err = s.send(dotStuffed(message))) return err;
  auto taken = s.reply();
  if (!taken) return taken.error();
  if (taken->code != 250) return refused("end of data", *taken);
  // The server has taken the message: a failed goodbye must not make the caller send it again.
  (void)s.command("QUIT", 221, "QUIT");
  return std::nullopt;
}

}  // namespace

bool usableAddress(std::string_view address) {
  if (address.empty()) return false;
  for (char c : address) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

Err smtpDeliver(const std::string& host, const std::string& from, const std::string& to, const std::string& message,
                const SmtpLimits& limits) {
  if (!usableAddress(from) || !usableAddress(to)) return Error("mail: not a usable address");
  try {
    return exchange(host, from, to, message, limits);
  } catch (const std::exception& e) {
    return Error(std::string("smtp: ") + e.what());
  }
}

Err smtpSend(const std::string& from, const std::string& to, const std::string& message) {
  // Checked before anything is logged: the address goes into the log line.
  if (!usableAddress(from) || !usableAddress(to)) {
    logf("sendMail: refused an address with a blank, a control character or an angle bracket");
    return Error("mail: not a usable address");
  }
  std::string host = envText("SMTP_HOST");
  if (host.empty()) {
    logf("sendMail: SMTP_HOST unset, dropping mail to %s", to.c_str());
    return Error("mail not configured");
  }
  if (auto err = smtpDeliver(host, from, to, message)) {
    logf("sendMail to %s failed (%zu bytes): %s", to.c_str(), message.size(), err->text().c_str());
    return err;
  }
  logf("sendMail to %s: sent (%zu bytes)", to.c_str(), message.size());
  return std::nullopt;
}

}  // namespace torvane
