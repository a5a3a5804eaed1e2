#pragma once
// SMTP submission: one connection per message, one recipient, nothing queued.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvane {

// The mail sender. With SMTP_HOST empty nothing is sent and the error is "mail not configured";
// otherwise smtpDeliver runs, and the outcome is logged with the recipient and the size (never the
// message, never the credentials).
Err smtpSend(const std::string& from, const std::string& to, const std::string& message);

struct SmtpLimits {
  std::chrono::milliseconds connect{30000};    // to open the connection
  std::chrono::milliseconds exchange{120000};  // for everything after it
};

// One exchange with the server at host and SMTP_PORT (default 587): EHLO (HELO when refused),
// STARTTLS when offered, with the certificate checked against the trusted roots for host, AUTH
// PLAIN with SMTP_USER and SMTP_PASS (sent only over TLS or to localhost, 127.0.0.1 or ::1),
// MAIL FROM, RCPT TO, DATA with the message dot-stuffed, QUIT. The first failure is the result.
Err smtpDeliver(const std::string& host, const std::string& from, const std::string& to, const std::string& message,
                const SmtpLimits& limits = {});

// An address that can stand between angle brackets in a header and in an SMTP command: not empty,
// and without blanks, control characters (CR, LF and NUL among them) or angle brackets.
bool usableAddress(std::string_view address);

}  // namespace torvane
