// Chat digests on the real program: a letter caught in flight by a kill -9 is given back at the next start and
// goes, once, with the pass after it, to the real mail catcher.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "accounts/kept.h"
#include "accounts/landing.h"
#include "base/text/base64.h"
#include "e2e/served.h"
#include "fakes/fake_smtp.h"
#include "places/lines.h"
#include "support/mail_catcher.h"
#include "support/wait.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using namespace std::chrono_literals;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DigestsEndToEnd : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("notes", notesID));
    made.push_back(notesID);
    share("ann", "notes", "bob view");
  }
  void TearDown() override {
    if (program) program->kill();
    if (catcher) catcher->kill();
    Served::TearDown();
  }
  // A chat with one message to everyone, said a while ago.
  void said(const std::string& chat, const std::string& text, int64_t ts) {
    std::string folder = chatsDir("ann", "notes") + "/" + chat;
    fs::create_directories(folder);
    spit(folder + "/chat.json", nlohmann::json{{"state", "open"}, {"updated", ts}, {"name", "Plans"}}.dump());
    nlohmann::json m{{"id", "m1"}, {"author", "ann"}, {"role", "user"}, {"text", text}, {"ts", ts}, {"to", {"*"}}};
    spit(folder + "/" + std::to_string(ts) + "-m1.json", m.dump());
  }
  KeptMarks told(const std::string& chat) {
    auto j = nlohmann::json::parse(slurp(toldFile("ann", "notes", chat)), nullptr, false);
    KeptMarks out;
    if (j.is_object())
      for (const auto& [k, v] : j.items()) out[k] = v.get<int64_t>();
    return out;
  }
  std::vector<std::string> lettersTo(const std::string& address) { return catcher->lettersTo(address); }
  void mailTo(int mailPort) {
    extraEnv = {
        {"TORVANE_SERVICE_DOMAIN", "torvane.test"}, {"TORVANE_TEST_LETTER_PASS", "5"}, {"SMTP_HOST", "127.0.0.1"},
        {"SMTP_PORT", std::to_string(mailPort)},    {"SMTP_USER", "torvane"},          {"SMTP_PASS", "local"}};
  }

  const std::string notesID = "7d3a5e4c-9f5b-4a8c-9d0e-2c3d4e5f6a71";
  std::unique_ptr<testing::MailCatcher> catcher;
};

TEST_F(DigestsEndToEnd, ALetterCutOffByAKillGoesOnceAfterTheRestart) {
  int64_t ts = nowMillis() - 25'000;
  said("c1", "the plan is ready", ts);

  // A mail host that takes the connection and never answers: the letter stays in flight.
  testing::FakeSmtpOptions stall;
  stall.silent = true;
  testing::FakeSmtp stalled(stall);
  mailTo(stalled.port());
  start();
  std::string sending = sendingFile("ann", "notes", "c1");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(sending); }, 30s)) << program->stderrText();
  EXPECT_EQ(told("c1").at("bob"), ts);
  program->kill();

  catcher = std::make_unique<testing::MailCatcher>(dir.path() + "/mail", dir.path());
  ASSERT_TRUE(catcher->ok()) << catcher->stderrText();
  mailTo(catcher->port());
  start();
  std::string line = "letter to bob in " + notesID + "/c1 left unsent: sending again";
  ASSERT_TRUE(testing::eventually([&] { return program->stderrText().find(line) != std::string::npos; }, 10s))
      << program->stderrText();
  EXPECT_FALSE(fs::exists(sending));
  EXPECT_EQ(told("c1").at("bob"), 0);

  // The next pass, five seconds on, sends it, and only once.
  ASSERT_TRUE(testing::eventually([&] { return !lettersTo("bob@mail.example.org").empty(); }, 30s))
      << program->stderrText();
  // The letter went: its sending entry is gone.
  auto inFlight = [&] {
    auto j = nlohmann::json::parse(slurp(sending), nullptr, false);
    return j.is_object() && j.contains("bob");
  };
  ASSERT_TRUE(testing::eventually([&] { return !inFlight(); }, 10s)) << slurp(sending);
  // A few passes more find nothing to tell.
  std::this_thread::sleep_for(11s);
  auto letters = lettersTo("bob@mail.example.org");
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].find("the plan is ready"), std::string::npos) << letters[0];
  EXPECT_NE(letters[0].find("Subject: Plans"), std::string::npos) << letters[0];
  EXPECT_EQ(told("c1").at("bob"), ts);
  EXPECT_TRUE(lettersTo("ann@mail.example.org").empty()) << "her own words";
}

// A viewer who points at a file only editors may read does not get it mailed out: the outsider's digest carries
// the owner's pointed file and not the viewer's.
TEST_F(DigestsEndToEnd, AFileThePointerMayNotReadIsNotSent) {
  ChatStore store = placeDisk("ann", "notes");
  StringBody mine{"ann's figures\n"}, theirs{"the hidden figures\n"};
  ASSERT_FALSE(store.DiskStore::put(".plans/open.md", mine));
  ASSERT_FALSE(store.DiskStore::put(".plans/hidden.md", theirs));
  int64_t ts = nowMillis() - 25'000;
  std::string folder = chatsDir("ann", "notes") + "/c2";
  fs::create_directories(folder);
  spit(folder + "/chat.json", nlohmann::json{{"state", "open"}, {"updated", ts + 1}, {"name", "Figures"}}.dump());
  auto message = [&](const std::string& id, const std::string& author, const std::string& at, int64_t when) {
    nlohmann::json m{{"id", id},   {"author", author}, {"role", "user"},          {"text", author + " points"},
                     {"ts", when}, {"at", at},         {"to", {"x@else.example"}}};
    spit(folder + "/" + std::to_string(when) + "-" + id + ".json", m.dump());
  };
  message("m1", "ann", ".plans/open.md", ts);
  message("m2", "bob", ".plans/hidden.md", ts + 1);

  catcher = std::make_unique<testing::MailCatcher>(dir.path() + "/mail", dir.path());
  ASSERT_TRUE(catcher->ok()) << catcher->stderrText();
  mailTo(catcher->port());
  start();
  ASSERT_TRUE(testing::eventually([&] { return !lettersTo("x@else.example").empty(); }, 30s)) << program->stderrText();
  std::string letter = lettersTo("x@else.example")[0];
  EXPECT_NE(letter.find("bob points"), std::string::npos) << letter;
  EXPECT_NE(letter.find("open.md"), std::string::npos) << letter;
  EXPECT_NE(letter.find(base64Encode("ann's figures\n")), std::string::npos) << letter;
  EXPECT_EQ(letter.find("hidden.md"), std::string::npos) << letter;
  EXPECT_EQ(letter.find(base64Encode("the hidden figures\n")), std::string::npos) << letter;
}

}  // namespace
}  // namespace torvane
