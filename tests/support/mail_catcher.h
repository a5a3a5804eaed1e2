#pragma once
// A real SMTP server on a free loopback port that keeps every letter it takes in a Maildir.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane::testing {

class MailCatcher {
 public:
  // Starts it keeping letters under `maildir`; ok() says whether it came up.
  MailCatcher(const std::string& maildir, const std::string& workdir) : maildir_(maildir), port_(freePort()) {
    program_ =
        std::make_unique<Program>("/usr/bin/python3",
                                  std::vector<std::string>{std::string(TORVANE_SOURCE_DIR) + "/scripts/mail-catcher",
                                                           maildir, std::to_string(port_)},
                                  std::map<std::string, std::string>{}, workdir);
    ok_ = program_->readLine(20000).rfind("mail catcher on 127.0.0.1:", 0) == 0;
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& maildir() const { return maildir_; }
  std::string stderrText() { return program_->stderrText(); }
  void kill() { program_->kill(); }

  // The environment that sends the program's letters here.
  std::map<std::string, std::string> smtpEnv() const {
    return {{"SMTP_HOST", "127.0.0.1"},
            {"SMTP_PORT", std::to_string(port_)},
            {"SMTP_USER", "torvane"},
            {"SMTP_PASS", "local"}};
  }

  // Every letter taken for the address (its whole `To:` line), in no set order.
  std::vector<std::string> lettersTo(const std::string& address) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(maildir_ + "/new", ec)) {
      std::string letter = slurp(f.path().string());
      if (letter.find("\nTo: " + address + "\r\n") != std::string::npos ||
          letter.find("\nTo: " + address + "\n") != std::string::npos)
        out.push_back(letter);
    }
    return out;
  }

 private:
  std::string maildir_;
  int port_;
  std::unique_ptr<Program> program_;
  bool ok_ = false;
};

}  // namespace torvane::testing
