// Signs in to the built program through its HTTP routes, with the code read from a
// stand-in mail server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/tokens.h"
#include "fakes/fake_smtp.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::Program;
using testing::TempDir;

std::string mailedCode(const testing::SmtpSession& s) {
  std::smatch m;
  std::string message = s.message();
  if (!std::regex_search(message, m, std::regex("\r\n([0-9a-f]{8})\r\n"))) return "";
  return m[1];
}

std::string cookieLine(const Answer& a, const std::string& name) {
  auto range = a.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.rfind(name + "=", 0) == 0) return it->second;
  return "";
}

TEST(SigninEndToEnd, ACodeByMailSignsInAndMakesTheAccount) {
  TempDir dir;
  testing::FakeSmtp smtp({});
  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string repos = dir.path() + "/repos";
  Program p(testing::kBinary(), {},
            {{"TORVANE_ADDR", addr},
             {"TORVANE_REPOS_DIR", repos},
             {"HOME", dir.path()},
             {"SMTP_HOST", "127.0.0.1"},
             {"SMTP_PORT", std::to_string(smtp.port())}},
            dir.path());
  ASSERT_EQ(p.readLine(20000), "torvane running on " + addr) << p.stderrText();
  Answer probe;
  for (int i = 0; i < 100 && probe.status == 0; i++) {
    probe = testing::fetch(port, "GET", "/api/token");
    if (probe.status == 0) usleep(50000);
  }
  EXPECT_EQ(probe.status, 404);
  EXPECT_EQ(probe.body, "no such path\n");

  const std::string json = "Content-Type: application/json\r\n";
  EXPECT_EQ(testing::fetch(port, "POST", "/api/token", json, R"({"email": "not an address"})").status, 400);

  Answer asked = testing::fetch(port, "POST", "/api/token", json, R"({"email": "Ann@Example.com"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, "{\"new\":true}\n");
  EXPECT_NE(cookieLine(asked, "zull-asked").find("zull-asked=ann%40example.com;"), std::string::npos);
  auto sessions = smtp.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  std::string code = mailedCode(sessions[0]);
  ASSERT_EQ(code.size(), 8u) << sessions[0].message();

  const std::string cookie = "Cookie: zull-asked=ann%40example.com\r\n" + json;
  EXPECT_EQ(testing::fetch(port, "POST", "/api/login", cookie, R"({"code": "00000000"})").status, 401);
  Answer in =
      testing::fetch(port, "POST", "/api/login", cookie, nlohmann::json{{"code", code}, {"name", "Ann Lee"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  auto body = nlohmann::json::parse(in.body);
  EXPECT_EQ(body["username"], "annlee");
  std::string token = body["token"];
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(cookieLine(in, "zull"), "zull=" + token + "; Path=/; Max-Age=34560000; HttpOnly; Secure; SameSite=Strict");

  EXPECT_EQ(testing::slurp(repos + "/.users/annlee"), token);
  EXPECT_EQ(testing::slurp(repos + "/.users/annlee.email"), "ann@example.com");
  EXPECT_EQ(testing::slurp(repos + "/annlee/.people"), "annlee own\n");

  // The token opens guarded routes; nothing else does.
  Answer without = testing::fetch(port, "POST", "/api/voice/end", json, "{}");
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.body, "sign in first\n");
  Answer with = testing::fetch(port, "POST", "/api/voice/end", "Authorization: " + token + "\r\n" + json, "{}");
  EXPECT_NE(with.status, 401) << with.body;
  Answer byCookie = testing::fetch(port, "POST", "/api/voice/end", "Cookie: zull=" + token + "\r\n" + json, "{}");
  EXPECT_NE(byCookie.status, 401) << byCookie.body;

  // Signing in again gives the stored token back.
  Answer again = testing::fetch(port, "POST", "/api/token", json, R"({"email": "ann@example.com"})");
  EXPECT_EQ(again.body, "{\"new\":false}\n");
  sessions = smtp.sessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  Answer back =
      testing::fetch(port, "POST", "/api/login", cookie, nlohmann::json{{"code", mailedCode(sessions[1])}}.dump());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(nlohmann::json::parse(back.body)["token"], token);

  // Avatars: none yet, and names are checked.
  EXPECT_EQ(testing::fetch(port, "GET", "/api/users/annlee/avatar").status, 204);
  EXPECT_EQ(testing::fetch(port, "GET", "/api/users/ann.png/avatar").status, 404);

  Answer out = testing::fetch(port, "DELETE", "/api/login", "Cookie: zull=" + token + "\r\n");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(cookieLine(out, "zull").find("Max-Age=0"), std::string::npos);

  // The account goes in two steps at its own root: the typed name mails a code, the code deletes it.
  setFileKey(testing::slurp(dir.path() + "/data/secret"));
  std::string root = "/" + wordKey("annlee", "") + "/@annlee/";
  std::string browser = "Cookie: zull=" + token + "\r\n";
  Answer untyped = testing::fetch(port, "DELETE", root, browser);
  EXPECT_EQ(untyped.status, 400);
  EXPECT_EQ(untyped.body, "type annlee to delete it\n");
  // A bearer token never confirms: only the person's own browser session does.
  Answer bearer =
      testing::fetch(port, "DELETE", root, "Authorization: " + token + "\r\n" + browser + "Typed: annlee\r\n");
  EXPECT_EQ(bearer.status, 400);
  Answer ask = testing::fetch(port, "DELETE", root, browser + "Typed: annlee\r\n");
  EXPECT_EQ(ask.status, 202) << ask.body;
  EXPECT_EQ(ask.body, "a code went to your email\n");
  sessions = smtp.sessions(3);
  ASSERT_EQ(sessions.size(), 3u);
  std::smatch m;
  std::string letter = sessions[2].message();
  ASSERT_TRUE(std::regex_search(letter, m, std::regex("the code: ([0-9a-f]{8})"))) << letter;
  std::string deleteCode = m[1];
  EXPECT_EQ(testing::fetch(port, "DELETE", root, browser + "Typed: annlee\r\nCode: 00000000\r\n").status, 403);
  EXPECT_TRUE(std::filesystem::exists(repos + "/.users/annlee"));
  Answer gone = testing::fetch(port, "DELETE", root, browser + "Typed: annlee\r\nCode: " + deleteCode + "\r\n");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(std::filesystem::exists(repos + "/.users/annlee"));
  EXPECT_FALSE(std::filesystem::exists(repos + "/annlee"));
  EXPECT_EQ(testing::fetch(port, "POST", "/api/voice/end", "Authorization: " + token + "\r\n" + json, "{}").status,
            401);

  p.kill();
  p.wait(5000);
  std::string log = p.stderrText();
  EXPECT_EQ(log.find(code), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

// The program with its letters going to a stand-in mail server, asked by clients that the
// front server names in X-Forwarded-For.
class SigninLimitsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    program = std::make_unique<Program>(testing::kBinary(), std::vector<std::string>{},
                                        std::map<std::string, std::string>{{"TORVANE_ADDR", addr},
                                                                           {"TORVANE_REPOS_DIR", dir.path() + "/repos"},
                                                                           {"HOME", dir.path()},
                                                                           {"SMTP_HOST", "127.0.0.1"},
                                                                           {"SMTP_PORT", std::to_string(smtp.port())}},
                                        dir.path());
    ASSERT_EQ(program->readLine(20000), "torvane running on " + addr) << program->stderrText();
    for (int i = 0; i < 100 && testing::fetch(port, "GET", "/api/nothing").status == 0; i++) usleep(50000);
  }
  // POST /api/token for the address, from the client when one is named, else from loopback itself.
  Answer askCode(const std::string& email, const std::string& client = "") {
    std::string headers = "Content-Type: application/json\r\n";
    if (!client.empty()) headers += "X-Forwarded-For: " + client + "\r\n";
    return testing::fetch(port, "POST", "/api/token", headers, nlohmann::json{{"email", email}}.dump());
  }
  Answer login(const std::string& email, const std::string& code) {
    return testing::fetch(port, "POST", "/api/login",
                          "Cookie: zull-asked=" + email + "\r\nContent-Type: application/json\r\n",
                          nlohmann::json{{"code", code}}.dump());
  }
  // A refusal of a limit: 429 with the words and a wait in seconds no longer than the window.
  static void expectLimited(const Answer& a, const std::string& words, const std::string& label) {
    EXPECT_EQ(a.status, 429) << label << ": " << a.body;
    EXPECT_EQ(a.body, words + "\n") << label;
    std::string retry = a.header("retry-after");
    EXPECT_TRUE(std::regex_match(retry, std::regex("[1-9][0-9]*"))) << label << ": " << retry;
    if (!retry.empty() && retry.size() < 9) {
      EXPECT_LE(std::stoll(retry), 600) << label;
    }
    EXPECT_EQ(cookieLine(a, "zull-asked"), "") << label;
  }

  TempDir dir;
  testing::FakeSmtp smtp{testing::FakeSmtpOptions{}};
  int port = 0;
  std::unique_ptr<Program> program;
};

// A thousand asks with made-up addresses from one client would fill the codes out for everyone
// (503 for every new sign-in, for 10 minutes): the client is stopped after 20, and others sign in.
TEST_F(SigninLimitsEndToEnd, AFloodFromOneClientLeavesSigningInToOthers) {
  std::map<int, int> statuses;  // of the asks after the first 20
  int waitless = 0;             // refusals without a Retry-After
  for (int i = 0; i < 1000; i++) {
    Answer a = askCode("made" + std::to_string(i) + "@example.com", "203.0.113.9");
    if (i < 20) {
      EXPECT_EQ(a.status, 200) << i << ": " << a.body;
    } else if (i == 20) {
      expectLimited(a, "too many codes asked from here, try again later", "the 21st ask");
    } else {
      statuses[a.status]++;
      if (a.status == 429 && !a.has("retry-after")) waitless++;
      if (a.status != 429) break;  // unlimited: every further ask would mail a letter
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{429, 979}}));
  EXPECT_EQ(waitless, 0);
  EXPECT_EQ(smtp.connections(), 20u);

  Answer asked = askCode("ann@example.com");
  ASSERT_EQ(asked.status, 200) << asked.body;
  auto sessions = smtp.sessions(21);
  ASSERT_EQ(sessions.size(), 21u);
  std::string code = mailedCode(sessions.back());
  ASSERT_EQ(code.size(), 8u) << sessions.back().message();
  Answer in = login("ann%40example.com", code);
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(nlohmann::json::parse(in.body, nullptr, false).value("username", ""), "ann");
}

// Five wrong tries end a code and asking again makes a new one; unlimited, one client could send
// an address a letter every few milliseconds. Five letters go in 10 minutes, whoever asks.
TEST_F(SigninLimitsEndToEnd, WrongCodeLoopsSendAnAddressAtMostFiveLetters) {
  for (int round = 0; round < 8; round++) {
    std::string label = "round " + std::to_string(round);
    std::string client = "198.51.100." + std::to_string(round + 1);
    Answer a = askCode("bob@example.com", client);
    if (round < 5) {
      EXPECT_EQ(a.status, 200) << label << ": " << a.body;
      EXPECT_FALSE(a.has("retry-after")) << label;
      // Asking again within the minute mails nothing.
      EXPECT_EQ(askCode("bob@example.com", client).status, 200) << label;
    } else {
      expectLimited(a, "too many letters to this address, try again later", label);
    }
    for (int i = 0; i < 5; i++) EXPECT_EQ(login("bob%40example.com", "00000000").status, 401) << label;
  }
  EXPECT_EQ(smtp.connections(), 5u);
  auto sessions = smtp.sessions(5);
  for (const auto& s : sessions) EXPECT_NE(s.message().find("bob@example.com"), std::string::npos);

  // Another address is mailed as ever.
  ASSERT_EQ(askCode("ann@example.com", "198.51.100.1").status, 200);
  EXPECT_EQ(smtp.sessions(6).size(), 6u);
}

// A full name far longer than a file name may be makes an account all the same, with a short name, and the address
// finds that account again after a restart.
TEST(SigninEndToEnd, ALongFullNameMakesOneAccountThatOutlivesARestart) {
  TempDir dir;
  testing::FakeSmtp smtp({});
  std::string repos = dir.path() + "/repos";
  int port = 0;
  auto start = [&] {
    port = testing::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto p = std::make_unique<Program>(testing::kBinary(), std::vector<std::string>{},
                                       std::map<std::string, std::string>{{"TORVANE_ADDR", addr},
                                                                          {"TORVANE_REPOS_DIR", repos},
                                                                          {"HOME", dir.path()},
                                                                          {"SMTP_HOST", "127.0.0.1"},
                                                                          {"SMTP_PORT", std::to_string(smtp.port())}},
                                       dir.path());
    EXPECT_EQ(p->readLine(20000), "torvane running on " + addr) << p->stderrText();
    for (int i = 0; i < 100 && testing::fetch(port, "GET", "/api/nothing").status == 0; i++) usleep(50000);
    return p;
  };
  // A name of so many letters, of words and blanks as people type them.
  auto fullName = [](const std::string& word, size_t letters) {
    std::string name;
    for (size_t n = 0; n < letters; n++) {
      if (n > 0 && n % word.size() == 0) name += ' ';
      name += word[n % word.size()];
    }
    return name;
  };
  struct Person {
    std::string email, name;
    std::string username, token;
  };
  std::vector<Person> people = {{"long250@example.com", fullName("Wilhelmina", 250), "", ""},
                                {"long300@example.com", fullName("Bartholomew", 300), "", ""}};
  const std::string json = "Content-Type: application/json\r\n";
  size_t letters = 0;
  // Asks for a code and signs in with it and the full name; the answer's body.
  auto signIn = [&](const Person& who, bool isNew) {
    Answer asked = testing::fetch(port, "POST", "/api/token", json, nlohmann::json{{"email", who.email}}.dump());
    EXPECT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(asked.body, isNew ? "{\"new\":true}\n" : "{\"new\":false}\n") << who.email;
    auto sessions = smtp.sessions(++letters);
    EXPECT_EQ(sessions.size(), letters);
    if (sessions.size() != letters) return nlohmann::json();
    std::string code = mailedCode(sessions.back());
    EXPECT_EQ(code.size(), 8u) << sessions.back().message();
    Answer in =
        testing::fetch(port, "POST", "/api/login",
                       "Cookie: zull-asked=" + who.email.substr(0, who.email.find('@')) + "%40example.com\r\n" + json,
                       nlohmann::json{{"code", code}, {"name", who.name}}.dump());
    EXPECT_EQ(in.status, 200) << who.email << ": " << in.body;
    if (in.status != 200) return nlohmann::json();
    return nlohmann::json::parse(in.body);
  };

  auto first = start();
  for (auto& who : people) {
    SCOPED_TRACE(who.email);
    auto made = signIn(who, true);
    ASSERT_TRUE(made.is_object());
    who.username = made["username"];
    who.token = made["token"];
    EXPECT_LE(who.username.size(), 40u) << who.username;
    std::string kept;
    for (char c : who.name)
      if (c != ' ') kept += char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(kept.rfind(who.username, 0), 0u) << who.username << " is not cut from " << who.name;
    Answer guarded =
        testing::fetch(port, "POST", "/api/voice/end", "Authorization: " + who.token + "\r\n" + json, "{}");
    EXPECT_NE(guarded.status, 401) << "the token signs in";
  }
  ASSERT_NE(people[0].username, people[1].username);
  first->kill();
  first->wait(5000);

  // After a restart the addresses are known and sign in to the same accounts.
  auto second = start();
  for (const auto& who : people) {
    SCOPED_TRACE(who.email);
    auto back = signIn(who, false);
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back["username"], who.username);
    EXPECT_EQ(back["token"], who.token);
  }
  std::set<std::string> accounts;
  for (const auto& e : std::filesystem::directory_iterator(repos + "/.users")) {
    std::string file = e.path().filename().string();
    if (file.find('.') == std::string::npos) accounts.insert(file);
  }
  EXPECT_EQ(accounts, (std::set<std::string>{people[0].username, people[1].username})) << "no second account";
  second->kill();
  second->wait(5000);
}

}  // namespace
}  // namespace torvane
