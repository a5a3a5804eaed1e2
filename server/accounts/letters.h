#pragma once
// Outgoing letters: one MIME message per recipient, handed to the mail sender.
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvane {

struct Attachment {
  std::string name, body;
};

struct Letter {
  std::string text;  // lines end in CR LF
  std::string html;  // empty: no HTML alternative
  std::vector<Attachment> files;
  std::string leave;              // the absolute URL that stops these letters
  std::string thread;             // the id of the chat the letter belongs to
  std::vector<std::string> refs;  // Message-Ids this one answers, angle brackets and all, oldest first
};

// The sender address of service mail: the instance place's mailbox when it has one, else TORVANE_SENDER, by
// default "mail@" and the service domain ("mail" is a reserved account name, so no account's mailbox can be that
// address).
std::string mailFrom();
// A letter's text from its lines, each ended by CR LF.
std::string crlfLines(const std::vector<std::string>& lines);

// Composes the letter, with a Reply-To when the sender address is a place's custom mailbox, and hands it to the
// mail sender; its error when the server did not take it.
// Any address or header value holding CR, LF or NUL is refused and nothing is sent.
Err sendLetter(const std::string& fromName, const std::string& from, const std::string& to, const std::string& subject,
               const Letter& letter);

// The mail sender: (sender address, recipient address, message bytes). smtpSend unless replaced;
// set once at start (tests and other transports stand in here), only read afterwards.
using MailSender = std::function<Err(const std::string& from, const std::string& to, const std::string& message)>;
void setMailSender(MailSender sender);
const MailSender& mailSender();

// What composing needs besides the letter, so that a message can be made again byte for byte.
struct LetterStamp {
  std::string date;                      // the Date header's value (mailDate)
  std::function<std::string()> newPart;  // makes each multipart boundary
  std::string replyTo;                   // the Reply-To address; empty: none
};
// The whole message: headers in their fixed order, then the top part with its own headers.
Result<std::string> composeLetter(const std::string& fromName, const std::string& from, const std::string& to,
                                  const std::string& subject, const Letter& letter, const LetterStamp& stamp);

// RFC 5322 date: "Mon, 02 Jan 2006 15:04:05 -0700" for the instant seen at zoneSeconds east of UTC.
std::string mailDate(std::time_t when, long zoneSeconds);
// The same in the server's local time zone.
std::string mailDate(std::time_t when);

// The parts of a message. Every part ends in CR LF.
std::string textPart(std::string_view subtype, std::string_view text);
std::string filePart(const std::string& name, std::string_view body);
std::string wrapParts(std::string_view kind, const std::string& first, const std::vector<std::string>& further,
                      const std::function<std::string()>& newPart);

// The HTML with the "stop these letters" footer before its last </body>; unchanged for an empty leave.
std::string withLeave(const std::string& html, const std::string& leave);
// The page with the relative src, href, poster and background values resolved against base;
// unchanged when base is no absolute URL.
std::string asLetter(const std::string& page, const std::string& base);

}  // namespace torvane
