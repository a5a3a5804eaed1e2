/*
 * Follows signing in by mailed code from the first request to the stored account: an address is
 * posted, a code is mailed and kept, the code comes back together with the cookie naming the
 * address, and the answer is a token that is also set as a cookie. The fixture calls the handlers
 * directly and reads codes out of the letters kept in sent. Codes wait in a shared map under a
 * mutex, whose times some tests move back instead of waiting. Later tests run sign-ups in threads
 * or stop one halfway, and the last ones check the request and cookie helpers alone.
 */
#include "accounts/signin.h"
#include "accounts/mail_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/kept.h"
#include "accounts/letters.h"
#include "accounts/people.h"
#include "accounts/tokens.h"
#include "base/app_files.h"
#include "base/fs/atomic.h"
#include "base/log.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "fakes/scoped_env.h"
#include "live/chat_files.h"
#include "places/account_files.h"
#include "places/dot_rules.h"
#include "places/indexes.h"
#include "places/repos.h"
#include "places/walks.h"
#include "protocol/names.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;

using testing::Sent;

// The code in a mailed message: the 8 hex digits standing on a line of their own.
std::string codeIn(const std::string& message) {
  std::smatch m;
  // The line ends on both sides must match, so eight hex digits inside a longer line are not
  // taken. The group holds the digits without the optional words before them.
  if (!std::regex_search(message, m, std::regex("\r\n(?:the code: )?([0-9a-f]{8})\r\n"))) return "";
  return m[1];
}

std::string setCookieOf(const Recorder& w, const std::string& name) {
  // A response can carry several cookies, and the equals sign in the prefix keeps zull from
  // matching zull-asked. The whole header value is returned, attributes included.
  for (const auto& v : w.headers.values("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}

// A repositories root of its own, the web app's own files and a mail sender that keeps
// every letter.
class SigninTest : public testing::MailedAccounts {
 protected:
  // Asked from the client address when given.
  Recorder ask(const std::string& body, const std::string& client = "") {
    Recorder w;
    Request r = makeRequest("POST", "/api/token", body);
    if (!client.empty()) r.remoteAddr = client + ":40000";
    handleRequestToken(w, r);
    return w;
  }
  Recorder login(const std::string& email, const std::string& body, const std::string& method = "POST") {
    Recorder w;
    Request r = makeRequest(method, "/api/login", body);
    // The body of a login holds no address; it travels in this cookie, escaped because of the @.
    // An empty email leaves the cookie out.
    if (!email.empty()) r.header.set("Cookie", "zull-asked=" + queryEscape(email));
    handleLogin(w, r);
    return w;
  }
  // Asks for a code and gives the one mailed.
  std::string codeFor(const std::string& email) {
    size_t before = sent.size();
    Recorder w = ask(nlohmann::json{{"email", email}}.dump());
    EXPECT_EQ(w.code, 200) << w.body;
    // Expects a new letter, so within a minute of an unused code for the same address this fails;
    // callers use up or age the earlier one first.
    EXPECT_EQ(sent.size(), before + 1);
    return sent.empty() ? "" : codeIn(sent.back().message);
  }
  // Signs up and gives the account name.
  std::string signUp(const std::string& email, const std::string& fullName = "") {
    std::string code = codeFor(email);
    Recorder w = login(email, nlohmann::json{{"code", code}, {"name", fullName}}.dump());
    EXPECT_EQ(w.code, 200) << w.body;
    // Parsing without exceptions turns a bad body into a discarded value, which is no object, so
    // the caller gets an empty name rather than a throw.
    auto j = nlohmann::json::parse(w.body, nullptr, false);
    return j.is_object() ? j.value("username", "") : "";
  }
  void age(const std::string& email, std::chrono::seconds by) {
    // The handlers reach the same map, so the lock is taken for the change. An address without a
    // pending code makes at throw.
    std::lock_guard<std::mutex> lock(pendingCodes().mu);
    pendingCodes().byEmail.at(email).created -= by;
  }
};

TEST_F(SigninTest, AskingMailsACodeAndRemembersTheAddress) {
  // The key is found whatever its case, and the address is trimmed and lower-cased before it is
  // stored, mailed or put in the cookie.
  Recorder w = ask(R"({"EMAIL": "  Ann@Example.COM "})");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "{\"new\":true}\n");
  std::string cookie = setCookieOf(w, "zull-asked");
  EXPECT_NE(cookie.find("zull-asked=ann%40example.com;"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Max-Age=600"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos) << cookie;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "ann@example.com");
  EXPECT_EQ(sent[0].from, mailFrom());
  EXPECT_NE(sent[0].message.find("Subject: your torvane login code"), std::string::npos);
  std::string code = codeIn(sent[0].message);
  ASSERT_EQ(code.size(), 8u) << sent[0].message;
  EXPECT_NE(sent[0].message.find("your login code:\r\n\r\n" + code + "\r\n\r\nit expires in 10 minutes.\r\n"),
            std::string::npos)
      << sent[0].message;
  std::lock_guard<std::mutex> lock(pendingCodes().mu);
  EXPECT_EQ(pendingCodes().byEmail.at("ann@example.com").code, code);
}

TEST_F(SigninTest, BadAddressesAndBodiesAreRefused) {
  struct Case {
    std::string body;
    int code;
    std::string words;
  };
  // A missing key and an ill-formed address are both a bad email, while a value of the wrong type
  // or a body that is no object is a bad request.
  for (const Case& c : std::vector<Case>{
           {R"({"email": "ann"})", 400, "bad email\n"},
           {R"({"email": "ann@"})", 400, "bad email\n"},
           {R"({"email": "a b@example.com"})", 400, "bad email\n"},
           {R"({"email": "ann@example"})", 400, "bad email\n"},
           {R"({})", 400, "bad email\n"},
           {nlohmann::json{{"email", std::string(600, 'a') + "@example.com"}}.dump(), 400, "bad email\n"},
           {R"({"email": 7})", 400, "bad request\n"},
           {R"(["ann@example.com"])", 400, "bad request\n"},
           {"not json", 400, "bad request\n"},
       }) {
    Recorder w = ask(c.body);
    EXPECT_EQ(w.code, c.code) << c.body;
    EXPECT_EQ(w.body, c.words) << c.body;
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(SigninTest, ASecondAskWithinAMinuteSendsNothingAndALaterOneReplacesTheCode) {
  std::string first = codeFor("ann@example.com");
  Recorder again = ask(R"({"email": "ann@example.com"})");
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.body, "{\"new\":true}\n");
  EXPECT_NE(setCookieOf(again, "zull-asked"), "");
  EXPECT_EQ(sent.size(), 1u);

  age("ann@example.com", std::chrono::seconds(61));
  std::string second = codeFor("ann@example.com");
  ASSERT_EQ(sent.size(), 2u);
  // Two random codes of eight hex digits agree about once in four billion runs, and then the two
  // checks below would contradict each other.
  if (second == first) GTEST_SKIP() << "the random codes met";
  EXPECT_FALSE(codeIs("ann@example.com", first));
  EXPECT_TRUE(codeIs("ann@example.com", second));
}

TEST_F(SigninTest, SigningUpMakesTheAccountAndSetsTheCookie) {
  std::string code = codeFor("ann@example.com");
  Recorder w = login("ann@example.com", nlohmann::json{{"Code", " " + code + " "}, {"NAME", " Ann Lee "}}.dump());
  ASSERT_EQ(w.code, 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  // The ordered form keeps username ahead of token; the plain json type sorts its keys and would
  // give another text. The token is taken from the answer itself, so its form is checked on its
  // own next.
  EXPECT_EQ(w.body, nlohmann::ordered_json({{"username", "annlee"}, {"token", j["token"]}}).dump() + "\n");
  std::string token = j["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;

  std::string session = setCookieOf(w, "zull");
  // 34560000 seconds are 400 days of 86400 seconds.
  EXPECT_EQ(session, "zull=" + token + "; Path=/; Max-Age=34560000; HttpOnly; Secure; SameSite=Strict");
  EXPECT_NE(setCookieOf(w, "zull-asked").find("Max-Age=0"), std::string::npos);

  std::string file = accountFile("annlee");
  EXPECT_EQ(slurp(file), token);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The token lies in the file as plain text, so the mode must keep other users of the machine
  // out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((file + ".email").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(file + ".email"), "ann@example.com");
  EXPECT_EQ(fileText(nameFile("annlee")), "Ann Lee");
  EXPECT_EQ(accountByToken(token), std::optional<std::string>("annlee"));
  EXPECT_EQ(accountByEmail("ann@example.com"), "annlee");
  EXPECT_EQ(slurp(lineFile(PlaceLoc{"annlee", ""}, ".people")), "annlee own\n");
  // A new account is also listed in the instance place, with view there and own in its own space.
  EXPECT_EQ(listed(PlaceLoc{}).count("annlee"), 1u);
  EXPECT_EQ(role(PlaceLoc{}, "annlee"), "view");

  // The code is spent.
  EXPECT_EQ(login("ann@example.com", nlohmann::json{{"code", code}}.dump()).code, 401);
}

TEST_F(SigninTest, ALongNameMakesAnAccountWithEveryFile) {
  // File names are usually limited to 255 bytes, and an account has further files whose names add
  // an ending such as .email, so a long name is cut to kMaxMadeName.
  for (size_t letters : {250u, 300u}) {
    std::string email = "long" + std::to_string(letters) + "@example.com";
    std::string full(letters, 'a');
    std::string code = codeFor(email);
    Recorder w = login(email, nlohmann::json{{"code", code}, {"name", full}}.dump());
    ASSERT_EQ(w.code, 200) << letters << ": " << w.body;
    std::string name = nlohmann::json::parse(w.body)["username"];
    // Both names shorten to the same letters; the second account therefore gets a 2 appended.
    EXPECT_EQ(name, std::string(kMaxMadeName, 'a') + (letters == 250 ? "" : "2")) << letters;
    // What a restart reads to find the account again by its address.
    EXPECT_EQ(slurp(accountFile(name) + ".email"), email) << letters;
    EXPECT_EQ(fileText(nameFile(name)), full) << letters;
  }
}

TEST_F(SigninTest, ASignUpThatCannotWriteItsFilesLeavesTheCodeUnspent) {
  std::string code = codeFor("ann@example.com");
  // A file where the account's folder goes: its people line cannot be written.
  testing::spit(dir.path() + "/repos/annlee", "in the way");
  std::string body = nlohmann::json{{"code", code}, {"name", "Ann Lee"}}.dump();
  // The right code meets the same 401 as a wrong one, and neither the name nor the address is left
  // taken, so the same body succeeds once the obstacle is gone.
  EXPECT_EQ(login("ann@example.com", body).code, 401);
  EXPECT_FALSE(accountExists("annlee"));
  EXPECT_EQ(accountByEmail("ann@example.com"), "");

  std::filesystem::remove(dir.path() + "/repos/annlee");
  Recorder w = login("ann@example.com", body);
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(nlohmann::json::parse(w.body)["username"], "annlee");
  EXPECT_EQ(accountByEmail("ann@example.com"), "annlee");
}

TEST_F(SigninTest, AnExistingAccountGetsItsStoredTokenBack) {
  ASSERT_EQ(signUp("ann@example.com"), "ann");
  std::string token = fileText(accountFile("ann"));
  // The sign-up used its code up, so this ask mails a new one although less than a minute has
  // passed.
  Recorder w = ask(R"({"email": "ANN@example.com"})");
  EXPECT_EQ(w.body, "{\"new\":false}\n");
  std::string code = codeIn(sent.back().message);
  Recorder in = login("ann@example.com", nlohmann::json{{"code", code}, {"name", "Someone Else"}}.dump());
  ASSERT_EQ(in.code, 200);
  // The token from the sign-up comes back, so browsers already signed in stay so. The name sent
  // along is ignored for an account that exists.
  EXPECT_EQ(nlohmann::json::parse(in.body), nlohmann::json({{"username", "ann"}, {"token", token}}));
  EXPECT_FALSE(accountExists("someoneelse"));
  EXPECT_EQ(fileText(nameFile("ann")), "");
}

TEST_F(SigninTest, NamesAreMadeUniqueAndNeverReserved) {
  struct Case {
    std::string email, fullName, name;
  };
  // The accounts pile up from row to row, which is where the numbers come from: the third name
  // that reduces to annlee becomes annlee3. A name with no usable letters gives user; the part of
  // the address before the @ serves when no name is sent.
  for (const Case& c : std::vector<Case>{
           {"a1@example.com", "Ann Lee", "annlee"},
           {"a2@example.com", "ann  LEE", "annlee2"},
           {"a3@example.com", "Ann-Lee!", "annlee3"},
           {"u1@example.com", "!!! ???", "user"},
           {"u2@example.com", "¿ ? ¡", "user2"},
           {"u3@example.com", "", "u3"},
           {"www@example.com", "", "www2"},
           {"x@example.com", "Claude", "claude2"},
           {"y@example.com", "edit", "edit2"},
           {"z@example.com", "Mail", "mail2"},
           {"zed.ko@example.com", "", "zedko"},
       }) {
    EXPECT_EQ(signUp(c.email, c.fullName), c.name) << c.email << " " << c.fullName;
  }
  for (std::string r : {"api", "caddy", "vendor", "www", "mail", "claude"}) EXPECT_TRUE(nameReserved(r)) << r;
  EXPECT_EQ(uniqueName(""), "user3");
  EXPECT_EQ(uniqueName("annlee"), "annlee4");
}

TEST_F(SigninTest, FiveWrongTriesEndTheCode) {
  std::string code = codeFor("ann@example.com");
  // Four wrong tries leave one, and the right code on the fifth still works.
  for (int i = 0; i < 4; i++) EXPECT_FALSE(codeIs("ann@example.com", "00000000"));
  EXPECT_TRUE(codeIs("ann@example.com", code));
  // Used once, it is gone.
  EXPECT_FALSE(codeIs("ann@example.com", code));
}

TEST_F(SigninTest, TheFifthWrongTryEndsItEvenForTheRightCodeAfter) {
  std::string code = codeFor("bob@example.com");
  for (int i = 0; i < 5; i++) {
    Recorder w = login("bob@example.com", R"({"code": "zzzzzzzz"})");
    EXPECT_EQ(w.code, 401);
    EXPECT_EQ(w.body, "bad code\n");
  }
  EXPECT_EQ(login("bob@example.com", nlohmann::json{{"code", code}}.dump()).code, 401);
  EXPECT_FALSE(accountExists("bob"));
}

TEST_F(SigninTest, CodesRunOutAfterTenMinutes) {
  std::string code = codeFor("ann@example.com");
  age("ann@example.com", std::chrono::seconds(601));
  EXPECT_FALSE(codeIs("ann@example.com", code));
  // And the next request drops it altogether.
  std::string fresh = codeFor("ann@example.com");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(codeIs("ann@example.com", fresh));
}

TEST_F(SigninTest, LoginWithoutTheAskedCookieOrWithAWrongOneFails) {
  std::string code = codeFor("ann@example.com");
  EXPECT_EQ(login("", nlohmann::json{{"code", code}}.dump()).code, 401);
  // A code counts for the address it was mailed to. These failures, under no address or bob's, and
  // the malformed body leave ann's code usable for the last line.
  EXPECT_EQ(login("bob@example.com", nlohmann::json{{"code", code}}.dump()).code, 401);
  EXPECT_EQ(login("ann@example.com", "[]").code, 400);
  EXPECT_EQ(login("ann@example.com", nlohmann::json{{"code", code}}.dump()).code, 200);
}

TEST_F(SigninTest, AFailedLetterDropsTheCode) {
  failMail = true;
  Recorder w = ask(R"({"email": "ann@example.com"})");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, "could not send email\n");
  EXPECT_EQ(setCookieOf(w, "zull-asked"), "");
  std::lock_guard<std::mutex> lock(pendingCodes().mu);
  // Were the code kept, the next ask within a minute would be answered without a letter and the
  // person would wait for nothing.
  EXPECT_TRUE(pendingCodes().byEmail.empty());
}

TEST_F(SigninTest, AThousandCodesOutRefuseNewAddressesOnly) {
  {
    std::lock_guard<std::mutex> lock(pendingCodes().mu);
    // The map is filled directly to its limit of 1000 with fresh codes. The block ends the lock
    // before ask needs the map.
    for (int i = 0; i < 1000; i++)
      pendingCodes().byEmail["p" + std::to_string(i) + "@example.com"] = {"0000000" + std::to_string(i % 10),
                                                                          std::chrono::steady_clock::now(), 0};
  }
  Recorder w = ask(R"({"email": "new@example.com"})");
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "too many codes out, try again soon\n");
  age("p1@example.com", std::chrono::seconds(61));
  // p1 has a place in the map already, so its new code replaces the old one and the limit does not
  // apply.
  EXPECT_EQ(ask(R"({"email": "p1@example.com"})").code, 200);
  EXPECT_EQ(sent.size(), 1u);
  age("p2@example.com", std::chrono::seconds(700));  // an old one goes, and makes room
  EXPECT_EQ(ask(R"({"email": "new@example.com"})").code, 200);
}

// The Retry-After of a refusal made right after the first of the window's calls.
void expectRetryAfterAWindow(const Recorder& w, const std::string& label) {
  std::string retry = w.headers.get("Retry-After");
  ASSERT_FALSE(retry.empty()) << label;
  // The window is 600 seconds; ten of them are allowed for the calls made since it opened.
  EXPECT_GE(std::stoll(retry), 590) << label;
  EXPECT_LE(std::stoll(retry), 600) << label;
}

// Five wrong tries end a code and asking again mails a new one; but at most five letters go
// to one address in 10 minutes, whichever client asks.
TEST_F(SigninTest, WrongCodeLoopsMailAnAddressAtMostFiveTimes) {
  for (int round = 0; round < 8; round++) {
    std::string label = "round " + std::to_string(round);
    // A different client in each round keeps the limit per client out of play.
    Recorder w = ask(R"({"email": "ann@example.com"})", "10.0.0." + std::to_string(round));
    if (round < 5) {
      EXPECT_EQ(w.code, 200) << label << ": " << w.body;
      EXPECT_EQ(sent.size(), size_t(round + 1)) << label;
      EXPECT_FALSE(w.headers.has("Retry-After")) << label;
    } else {
      EXPECT_EQ(w.code, 429) << label;
      EXPECT_EQ(w.body, "too many letters to this address, try again later\n") << label;
      expectRetryAfterAWindow(w, label);
      EXPECT_EQ(setCookieOf(w, "zull-asked"), "") << label;
    }
    // In the rounds that mailed, these five end the code, so the next ask is not taken for a
    // repeat within the minute. In the refused ones no code is left and the answer is the same.
    for (int i = 0; i < 5; i++) EXPECT_EQ(login("ann@example.com", R"({"code": "zzzzzzzz"})").code, 401) << label;
  }
  EXPECT_EQ(sent.size(), 5u);
  codeFor("bob@example.com");
}

// Asking again within the minute mails nothing and costs no letter; a refused letter leaves
// the code mailed last as good as it was.
TEST_F(SigninTest, ARefusedLetterKeepsTheLastCode) {
  std::string code;
  for (int i = 0; i < 5; i++) {
    code = codeFor("ann@example.com");
    // A repeat within the minute is accepted without a letter. If these repeats counted, the limit
    // of five would be reached in the third round.
    EXPECT_EQ(ask(R"({"email": "ann@example.com"})").code, 200) << i;
    EXPECT_EQ(sent.size(), size_t(i + 1));
    // This moves the code's time alone; the letters sent so far still count in their window, so
    // the next ask after the fifth is refused. The last code is then 61 seconds old and has most
    // of its ten minutes left.
    age("ann@example.com", std::chrono::seconds(61));
  }
  Recorder w = ask(R"({"email": "ann@example.com"})");
  EXPECT_EQ(w.code, 429) << w.body;
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(login("ann@example.com", nlohmann::json{{"code", code}}.dump()).code, 200);
}

// Made-up addresses from one client fill no more than 20 codes; other clients still sign in.
TEST_F(SigninTest, OneClientAsksAtMostTwentyCodes) {
  auto made = [](int i) { return nlohmann::json{{"email", "made" + std::to_string(i) + "@example.com"}}.dump(); };
  for (int i = 0; i < 20; i++) EXPECT_EQ(ask(made(i), "203.0.113.9").code, 200) << i;
  Recorder w = ask(made(20), "203.0.113.9");
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.body, "too many codes asked from here, try again later\n");
  expectRetryAfterAWindow(w, "by its own address");
  EXPECT_EQ(setCookieOf(w, "zull-asked"), "");
  // Behind the front server the client is the one X-Forwarded-For names.
  Recorder proxied;
  Request r = makeRequest("POST", "/api/token", made(21));
  // The header is believed because the connection comes from the machine itself, and its first
  // entry is the client that has used up its twenty.
  r.remoteAddr = "127.0.0.1:40000";
  r.header.set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  handleRequestToken(proxied, r);
  EXPECT_EQ(proxied.code, 429);
  expectRetryAfterAWindow(proxied, "forwarded");
  EXPECT_EQ(sent.size(), 20u);

  EXPECT_EQ(ask(R"({"email": "ann@example.com"})", "198.51.100.4").code, 200);
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(login("ann@example.com", nlohmann::json{{"code", codeIn(sent.back().message)}}.dump()).code, 200);
}

TEST_F(SigninTest, SigningOutOfTheBrowserKeepsTheToken) {
  ASSERT_EQ(signUp("ann@example.com"), "ann");
  std::string token = fileText(accountFile("ann"));
  Recorder w = login("", "", "DELETE");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(setCookieOf(w, "zull"), "zull=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  Request r = makeRequest("GET", "/");
  // The sign-out cleared the cookie in the browser; the stored token still works when sent by
  // header.
  r.header.set("Authorization", token);
  EXPECT_EQ(accountByToken(tokenFromRequest(r)), std::optional<std::string>("ann"));
}

TEST_F(SigninTest, RenewingSignsOutEverywhere) {
  ASSERT_EQ(signUp("ann@example.com"), "ann");
  std::string old = fileText(accountFile("ann"));
  ASSERT_FALSE(renewToken("ann"));
  std::string fresh = fileText(accountFile("ann"));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(accountByToken(old), std::nullopt);
  EXPECT_EQ(accountByToken(fresh), std::optional<std::string>("ann"));
  EXPECT_TRUE(renewToken("nobody").has_value());
}

// Sign-ups started together, each with the code its address asked for: every one that
// gets in has an account of its own, whole and found by its token and address.
TEST_F(SigninTest, ConcurrentSignUpsEachEndWithOneWholeAccount) {
  struct Try {
    std::string email, fullName;
  };
  struct Case {
    std::string label;
    std::vector<Try> tries;
    std::multiset<std::string> names;  // the accounts made; the other tries are refused
  };
  std::vector<Try> sameName, sameAddress;
  for (int i = 1; i <= 6; i++) sameName.push_back({"ann" + std::to_string(i) + "@example.com", "Ann Lee"});
  // The four tries for sam share a single code, since the map below holds one entry for an
  // address. At most one can spend it.
  for (int i = 0; i < 4; i++) sameAddress.push_back({"sam@example.com", "Sam"});
  for (const Case& c : std::vector<Case>{
           {"one new name", sameName, {"annlee", "annlee2", "annlee3", "annlee4", "annlee5", "annlee6"}},
           {"different names",
            {{"bo@example.com", "Bo"}, {"cy@example.com", "Cy"}, {"di@example.com", "Di"}},
            {"bo", "cy", "di"}},
           {"one address", sameAddress, {"sam"}},
       }) {
    std::map<std::string, std::string> codes;
    for (const Try& t : c.tries) {
      auto asked = requestCode(t.email);
      ASSERT_TRUE(asked) << c.label;
      codes[t.email] = asked->code;
    }
    // Holds the threads back until all of them are started, so the exchanges overlap as much as
    // they can.
    Signal go;
    std::vector<std::optional<SignedIn>> got(c.tries.size());
    std::vector<std::thread> threads;
    // Each thread takes its own copy of i and writes its own slot of got. The codes are all in the
    // map by now, so reading with [] inserts nothing while the threads share it.
    for (size_t i = 0; i < c.tries.size(); i++)
      threads.emplace_back([&, i] {
        go.wait();
        got[i] = exchangeCode(c.tries[i].email, codes[c.tries[i].email], c.tries[i].fullName);
      });
    go.close();
    for (auto& t : threads) t.join();

    std::multiset<std::string> names;
    for (size_t i = 0; i < got.size(); i++) {
      if (!got[i]) continue;
      const std::string& name = got[i]->name;
      names.insert(name);
      EXPECT_EQ(fileText(accountFile(name)), got[i]->token) << c.label << " " << name;
      EXPECT_EQ(accountByToken(got[i]->token), std::optional<std::string>(name)) << c.label;
      EXPECT_EQ(accountByEmail(c.tries[i].email), name) << c.label;
      EXPECT_EQ(fileText(accountFile(name) + ".email"), c.tries[i].email) << c.label;
      EXPECT_EQ(role(PlaceLoc{name, ""}, name), "own") << c.label;
      EXPECT_EQ(role(PlaceLoc{}, name), "view") << c.label;
    }
    EXPECT_EQ(names, c.names) << c.label;
    for (const Try& t : c.tries) emailIndex().erase(t.email);
  }
}

// The step of a sign-up that fails stands for a failed write: nothing of the account is
// left, and the name it had reserved is free for the next sign-up.
TEST_F(SigninTest, AFailedSignUpWriteGivesTheNameBack) {
  // The last argument is called with the name while the account is being written; its error ends
  // the sign-up and comes back as it is.
  auto failed = makeAccount("Ann Lee", "ann@example.com", "",
                            [](const std::string&) -> Err { return Error("the disk said no"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the disk said no");
  EXPECT_FALSE(accountExists("annlee"));
  EXPECT_EQ(accountByEmail("ann@example.com"), "");
  EXPECT_TRUE(tokenIndex().tryReserve("annlee")) << "the reservation was kept";

  auto made = makeAccount("Ann Lee", "ann@example.com", "");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, "annlee");
  EXPECT_EQ(accountByEmail("ann@example.com"), "annlee");
  EXPECT_EQ(accountByToken(fileText(accountFile("annlee"))), std::optional<std::string>("annlee"));
  emailIndex().erase("ann@example.com");
}

// While one sign-up is in the middle of writing its account, tokens are looked up and set,
// another account signs up and one renews; the account being made is found only once it
// is whole.
TEST_F(SigninTest, TheTokenIndexIsFreeWhileASignUpWrites) {
  ASSERT_EQ(signUp("bob@example.com"), "bob");
  std::string bobToken = fileText(accountFile("bob"));
  // writing tells this thread that the sign-up has reached its step, and othersDone lets it go on;
  // between the two the account is half made for certain.
  Signal writing, othersDone;
  bool othersRan = false;
  Result<std::string> made = std::string();
  std::thread signer([&] {
    made = makeAccount("Ann Lee", "ann@example.com", "Ann Lee", [&](const std::string& name) -> Err {
      writing.close();
      // The deadline only keeps a broken build from hanging here; the test fails without the others.
      othersRan = othersDone.waitUntil(Clock::now() + std::chrono::seconds(60));
      return std::nullopt;
    });
  });
  ASSERT_TRUE(writing.waitUntil(Clock::now() + std::chrono::seconds(60)));

  EXPECT_EQ(accountByToken(bobToken), std::optional<std::string>("bob"));
  tokenIndex().set("a-token", "bob");
  EXPECT_EQ(accountByToken("a-token"), std::optional<std::string>("bob"));
  // The name being made is passed over, and the account is not yet found.
  auto other = makeAccount("Ann Lee", "ann2@example.com", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "annlee2");
  std::string annToken = fileText(accountFile("annlee"));
  EXPECT_FALSE(annToken.empty()) << "the token file is written before the step";
  // The token file is there already, but the index learns of the token once the step has returned.
  // Until then neither token nor address leads to the account.
  EXPECT_EQ(accountByToken(annToken), std::nullopt);
  EXPECT_EQ(accountByEmail("ann@example.com"), "");
  EXPECT_FALSE(renewToken("bob"));
  EXPECT_EQ(accountByToken(bobToken), std::nullopt);
  // The waiting step must be let go before the join, or the join would last until the deadline.
  othersDone.close();
  signer.join();

  // False when the deadline ran out first, as it would if a lookup above had waited for the
  // half-made account.
  EXPECT_TRUE(othersRan) << "the lookups waited for the sign-up";
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, "annlee");
  EXPECT_EQ(accountByToken(annToken), std::optional<std::string>("annlee"));
  EXPECT_EQ(accountByEmail("ann@example.com"), "annlee");
  EXPECT_EQ(fileText(nameFile("annlee")), "Ann Lee");
  emailIndex().erase("ann@example.com");
  emailIndex().erase("ann2@example.com");
}

TEST_F(SigninTest, TheFounderWelcomesNewAccounts) {
  // The shipped letter's last line names the founder; it must own the instance place.
  auto letter = appFiles().read("letters/welcome.md");
  ASSERT_TRUE(letter.ok());
  std::string text = trimSpace(*letter);
  // Takes what follows the last newline of the trimmed letter. For a letter of one line rfind
  // gives npos, and adding one wraps to 0, so the whole text is taken.
  std::string founder = trimSpace(text.substr(text.rfind('\n') + 1));
  ASSERT_FALSE(writeAtomic(accountFile(founder), std::string(64, 'f'), 0600));
  ASSERT_FALSE(writeAtomic(accountFile(founder) + ".email", "Boss@Example.com", 0600));
  ASSERT_FALSE(relines(PlaceLoc{}, ".people", {{founder, founder + " own"}}));

  ASSERT_EQ(signUp("ann@example.com", "Ann Lee"), "annlee");
  std::string chats = chatsDir("annlee", "");
  std::vector<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator(chats)) ids.push_back(e.path().filename());
  ASSERT_EQ(ids.size(), 1u);
  auto meta = readChatMeta(chats, ids[0]);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->author, founder);
  EXPECT_EQ(meta->name, "welcome");
  EXPECT_EQ(meta->state, "open");
  auto messages = readChatMessages(chats, ids[0]);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].author, founder);
  EXPECT_EQ(messages[0].to, (std::vector<std::string>{"annlee", "boss@example.com"}));
  EXPECT_EQ(messages[0].text.find("{name}"), std::string::npos);
  EXPECT_NE(messages[0].text.find("ann"), std::string::npos);
  EXPECT_EQ(messages[0].text.find("Ann"), std::string::npos);
  EXPECT_NE(messages[0].text.find("annlee@torvane.test"), std::string::npos);
  // The founder wrote it: their address is told of it, so no digest sends them their own words.
  auto told = nlohmann::json::parse(slurp(toldFile("annlee", "", ids[0])));
  EXPECT_EQ(told, (nlohmann::json{{"boss@example.com", messages[0].ts}}));

  // No founder of the instance: no letter.
  ASSERT_FALSE(relines(PlaceLoc{}, ".people", {{founder, founder + " view"}}));
  ASSERT_EQ(signUp("bob@example.com"), "bob");
  EXPECT_FALSE(std::filesystem::exists(chatsDir("bob", "")));
}

TEST_F(SigninTest, NoCodeOrTokenReachesTheLog) {
  FILE* log = tmpfile();
  ASSERT_TRUE(log);
  setLogSink(log);
  failMail = true;
  ask(R"({"email": "bad@example.com"})");
  failMail = false;
  std::string code = codeFor("ann@example.com");
  Recorder w = login("ann@example.com", nlohmann::json{{"code", code}}.dump());
  login("ann@example.com", R"({"code": "12345678"})");
  // The sink goes back before any check can end the test, as the temporary file is closed further
  // down.
  setLogSink(stderr);
  ASSERT_EQ(w.code, 200);
  std::string token = fileText(accountFile("ann"));
  fflush(log);
  // A stream that was written to must be repositioned before it is read.
  rewind(log);
  std::string logged;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, log)) > 0;) logged.append(buf, n);
  fclose(log);
  EXPECT_EQ(logged.find(code), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
}

TEST(SigninHelpers, TokenFromRequest) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string token;
  };
  // The cookie counts when the browser reports no site, same-origin or none; a request from
  // another site gets no token by it. An Authorization header goes before the cookie, is trimmed,
  // and in the Basic form gives the password.
  for (const Case& c : std::vector<Case>{
           {{{"Cookie", "a=b; zull=tok1"}}, "tok1"},
           {{{"Cookie", "zull=tok1"}, {"Sec-Fetch-Site", "same-origin"}}, "tok1"},
           {{{"Cookie", "zull=tok1"}, {"Sec-Fetch-Site", "none"}}, "tok1"},
           {{{"Cookie", "zull=tok1"}, {"Sec-Fetch-Site", "cross-site"}}, ""},
           {{{"Cookie", "zull=tok1"}, {"Sec-Fetch-Site", "same-site"}}, ""},
           {{{"Cookie", "zull=tok1"}, {"Authorization", " tok2 "}}, "tok2"},
           {{{"Authorization", "Basic " + std::string("eDp0b2sz")}}, "tok3"},  // x:tok3
           {{}, ""},
       }) {
    Request r = makeRequest("GET", "/");
    for (const auto& [k, v] : c.headers) r.header.set(k, v);
    EXPECT_EQ(tokenFromRequest(r), c.token) << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

TEST(SigninHelpers, ClientIP) {
  struct Case {
    std::string forwarded, remote, ip;
  };
  // The forwarded header is used when the peer is loopback, in IPv4, IPv6 or mapped form, and its
  // first entry then wins. From another peer the address of the connection stands, without port or
  // brackets.
  for (const Case& c : std::vector<Case>{{"", "10.0.0.5:4431", "10.0.0.5"},
                                         {"", "[::1]:80", "::1"},
                                         {" 1.2.3.4 , 5.6.7.8", "127.0.0.1:1", "1.2.3.4"},
                                         {"9.9.9.9", "[::1]:1", "9.9.9.9"},
                                         {"9.9.9.9", "[::ffff:127.0.0.1]:1", "9.9.9.9"},
                                         // a client far away may not choose its own address
                                         {"9.9.9.9", "10.0.0.5:1", "10.0.0.5"},
                                         {"9.9.9.9", "[2001:db8::1]:1", "2001:db8::1"}}) {
    Request r = makeRequest("GET", "/");
    r.remoteAddr = c.remote;
    if (!c.forwarded.empty()) r.header.set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(clientIP(r), c.ip) << c.forwarded << " " << c.remote;
  }
  // A proxy of another machine is believed once it is named.
  setenv("TORVANE_TRUSTED_PROXIES", "10.0.0.9, 10.0.0.5", 1);
  Request r = makeRequest("GET", "/");
  r.remoteAddr = "10.0.0.5:1";
  r.header.set("X-Forwarded-For", "9.9.9.9");
  EXPECT_EQ(clientIP(r), "9.9.9.9");
  r.remoteAddr = "10.0.0.6:1";
  EXPECT_EQ(clientIP(r), "10.0.0.6");
  // Left set, it would change clientIP for later tests in the same process.
  unsetenv("TORVANE_TRUSTED_PROXIES");
}

TEST(SigninHelpers, RandHexAndCookies) {
  for (size_t n : {0u, 4u, 32u}) {
    std::string h = randHex(n);
    // A byte gives two digits, so 32 bytes make 64 and none make an empty string.
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]*"))) << h;
  }
  EXPECT_NE(randHex(32), randHex(32));
  Recorder w;
  setCookie(w, "zull-asked", "a b@c.de", std::chrono::minutes(10));
  // The value is escaped as in a query: the blank becomes + and the @ becomes %40. Ten minutes
  // turn into 600 seconds.
  EXPECT_EQ(w.headers.get("Set-Cookie"), "zull-asked=a+b%40c.de; Path=/; Max-Age=600; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace torvane
