#pragma once
// A stand-in SMTP submission server on loopback, inside the test process: it speaks plain SMTP
// and STARTTLS, answers as it is told, and records every session.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::testing {

// Writes a self-signed certificate (PEM) and its key for the given DNS names and IP addresses.
void makeSelfSigned(const std::string& certFile, const std::string& keyFile, const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ips);

struct FakeSmtpOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;                    // 0: any free port
  std::string certFile, keyFile;        // both set: STARTTLS is offered until TLS is on
  std::vector<std::string> extensions;  // further EHLO lines, such as "8BITMIME"
  bool refuseEhlo = false;              // EHLO gets 502, HELO works
  int authCode = 235;
  int rcptCode = 250;
  bool strayAfterStartTLS = false;  // a line sent right behind the STARTTLS reply, before the handshake
  bool silent = false;              // takes the connection and never says anything
};

struct SmtpLine {
  std::string text;  // without its CR LF
  bool tls = false;  // came over TLS
};

struct SmtpSession {
  std::vector<SmtpLine> lines;  // every command line, in order (not the message)
  std::string data;             // the bytes after DATA up to and with the end mark, as sent
  std::string plainBytes;       // every byte that came before TLS began (all of them without TLS)
  bool tlsFailed = false;       // a handshake was tried and failed
  // The command words in order ("EHLO", "STARTTLS", "AUTH", ...).
  std::vector<std::string> verbs() const;
  // The message as the client meant it: dot-stuffing undone, end mark dropped.
  std::string message() const;
};

class FakeSmtp {
 public:
  explicit FakeSmtp(FakeSmtpOptions options);  // throws when the address can't be bound
  ~FakeSmtp();
  FakeSmtp(const FakeSmtp&) = delete;
  FakeSmtp& operator=(const FakeSmtp&) = delete;

  uint16_t port() const { return port_; }
  // The sessions that have ended, after waiting (up to 10 s) until at least n have.
  std::vector<SmtpSession> sessions(size_t n = 1);
  // How many connections came in so far.
  size_t connections();

 private:
  struct Impl;
  void serve();
  FakeSmtpOptions options_;
  uint16_t port_ = 0;
  Impl* impl_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SmtpSession> done_;
  size_t connections_ = 0;
};

}  // namespace torvane::testing
