#pragma once
// Outgoing letters: one MIME message per recipient over SMTP submission.
#include <string>
#include <vector>

#include "base/result.h"

namespace torvane {

struct Attachment {
  std::string name, body;
};

struct Letter {
  std::string text;  // lines end in CR LF
  std::string html;
  std::vector<Attachment> files;
  std::string leave;
  std::string thread;
  std::vector<std::string> refs;
};

// The sender address of service mail.
std::string mailFrom();
// Composes the letter and hands it to the mail sender; its error when the server did not take it.
Err sendLetter(const std::string& fromName, const std::string& from, const std::string& to, const std::string& subject,
               const Letter& letter);

}  // namespace torvane
