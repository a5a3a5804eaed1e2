// The built program sends its service mail from the instance place's mailbox line, through a stand-in mail server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fakes/fake_smtp.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::Program;
using testing::TempDir;

std::string askCode(const std::string& instanceLines) {
  TempDir dir;
  testing::FakeSmtp smtp({});
  std::string repos = dir.path() + "/repos";
  if (!instanceLines.empty()) testing::spit(repos + "/.domains", instanceLines);
  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Program p(testing::kBinary(), {},
            {{"TORVANE_ADDR", addr},
             {"TORVANE_REPOS_DIR", repos},
             {"TORVANE_SERVICE_DOMAIN", "torvane.test"},
             {"HOME", dir.path()},
             {"SMTP_HOST", "127.0.0.1"},
             {"SMTP_PORT", std::to_string(smtp.port())}},
            dir.path());
  EXPECT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
  testing::Answer asked;
  // Status 0 means no answer yet. The loop retries for about 5 s (100 waits of 50 ms) and ends at
  // the first answer.
  for (int i = 0; i < 100 && asked.status == 0; i++) {
    asked = testing::fetch(port, "POST", "/api/token", "Content-Type: application/json\r\n",
                           R"({"email": "ann@example.com"})");
    if (asked.status == 0) usleep(50000);
  }
  EXPECT_EQ(asked.status, 200) << asked.body;
  auto sessions = smtp.sessions(1);
  // Without a session the empty result fails the caller's comparison.
  if (sessions.empty()) return "";
  std::string message = sessions[0].message();
  std::string envelope;
  for (const auto& l : sessions[0].lines)
    if (l.text.rfind("MAIL FROM:", 0) == 0) envelope = l.text;
  return envelope + "\n" + message.substr(0, message.find("\r\nTo:"));
}

TEST(MailboxesEndToEnd, ServiceMailComesFromTheInstancePlacesMailbox) {
  // The lowest of its mailbox lines; a domain line is no mailbox.
  EXPECT_EQ(askCode("example.net\nhello@example.net\nzz@example.net\n"),
            "MAIL FROM:<hello@example.net>\nFrom: \"torvane\" <hello@example.net>");
  // With no .domains file the sender falls back to mail@ at TORVANE_SERVICE_DOMAIN.
  EXPECT_EQ(askCode(""), "MAIL FROM:<mail@torvane.test>\nFrom: \"torvane\" <mail@torvane.test>");
}

}  // namespace
}  // namespace torvane
