// A new person signs in with the code the real mail catcher took, opens their own space with the session
// cookie, and works in a place made with the base it gave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/http_client.h"
#include "support/mail_catcher.h"
#include "support/process.h"
#include "support/wait.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::fetch;
using testing::Program;
using testing::TempDir;

// Signs people in by mailed code against the real program and follows what their session and their
// base address let them reach. The mail catcher starts first, because its SMTP settings go into
// the program's environment. signIn asks for a code, mailedCode takes it from the catcher's
// folder, and the token that comes back is the cookie open() sends. The base that open() answers
// with is then used as the prefix of plain requests.
class OpenEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    catcher = std::make_unique<testing::MailCatcher>(dir.path() + "/mail", dir.path());
    ASSERT_TRUE(catcher->ok()) << catcher->stderrText();

    port = testing::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto env = catcher->smtpEnv();
    env.insert({{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}});
    program = std::make_unique<Program>(testing::kBinary(), std::vector<std::string>{}, env, dir.path());
    ASSERT_EQ(program->readLine(20000), "torvane running on " + addr) << program->stderrText();
    // Any HTTP status, even an error, shows that the server answers; the wait is about 5 s at most
    // and a timeout is left for the test's first request to show.
    for (int i = 0; i < 100 && fetch(port, "GET", "/api/nothing").status == 0; i++) usleep(50000);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended SetUp early, so either pointer may still be null.
    if (program) program->kill();
    if (catcher) catcher->kill();
  }

  // The code of the letters the catcher has taken for the address, once there is one more than seen.
  std::string mailedCode(const std::string& email) {
    std::string code;
    testing::eventually(
        [&] {
          // With an error code, a folder that does not exist yet gives an empty loop instead of an
          // exception, and the next round looks again.
          std::error_code ec;
          for (const auto& f : fs::directory_iterator(catcher->maildir() + "/new", ec)) {
            std::string letter = testing::slurp(f.path().string());
            std::smatch m;
            // Letters used before are skipped, so a second sign-in for the same address cannot
            // pick up its old code.
            if (letter.find(email) == std::string::npos || seen.count(f.path().string())) continue;
            // The code must stand alone on its line: eight lowercase hex digits, ended by LF or
            // CRLF.
            if (!std::regex_search(letter, m, std::regex("\n([0-9a-f]{8})\r?\n"))) continue;
            seen.insert(f.path().string());
            code = m[1];
            return true;
          }
          return false;
        },
        std::chrono::seconds(10));
    // Still empty when no letter came in time; signIn's length check then fails.
    return code;
  }
  // Signs in as a new person by mail; the session token.
  std::string signIn(const std::string& email, const std::string& fullName, std::string* username) {
    const std::string json = "Content-Type: application/json\r\n";
    Answer asked = fetch(port, "POST", "/api/token", json, nlohmann::json{{"email", email}}.dump());
    EXPECT_EQ(asked.status, 200) << asked.body;
    std::string code = mailedCode(email);
    EXPECT_EQ(code.size(), 8u) << email;
    // The body carries the code and the name; the address goes along in the zull-asked cookie.
    Answer in = fetch(port, "POST", "/api/login", "Cookie: zull-asked=" + email + "\r\n" + json,
                      nlohmann::json{{"code", code}, {"name", fullName}}.dump());
    EXPECT_EQ(in.status, 200) << in.body;
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value.
    // The empty token is what callers must check, and username is left as it was.
    if (in.status != 200) return "";
    auto body = nlohmann::json::parse(in.body);
    *username = body["username"];
    return body["token"];
  }
  // An empty token sends no cookie at all, which is how the test asks without a session.
  Answer open(const std::string& token, const std::string& body, bool json = false) {
    std::string headers = token.empty() ? "" : "Cookie: zull=" + token + "\r\n";
    if (json) headers += "Accept: application/json\r\n";
    return fetch(port, "POST", "/open", headers, body);
  }

  // Declared first and so destroyed last, after the program and the catcher that work inside it.
  TempDir dir;
  std::set<std::string> seen;
  int port = 0;
  std::unique_ptr<testing::MailCatcher> catcher;
  std::unique_ptr<Program> program;
};

TEST_F(OpenEndToEnd, ASignedInPersonOpensTheirSpaceAndWorksInIt) {
  std::string nia;
  std::string token = signIn("nia@example.com", "Nia Ross", &nia);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(nia, "niaross");

  // The empty address says who is signed in, and where their space is.
  Answer who = open(token, "", true);
  ASSERT_EQ(who.status, 200) << who.body;
  auto me = nlohmann::json::parse(who.body)["me"];
  EXPECT_EQ(me["username"], nia);
  EXPECT_EQ(me["email"], "nia@example.com");
  std::string home = me["place"];

  Answer space = open(token, nia);
  ASSERT_EQ(space.status, 200) << space.body;
  std::string base = space.body;
  // The base is a key of two parts joined by a dot, then "@" and the username. It is asserted
  // because the URLs below are built on it.
  ASSERT_TRUE(std::regex_match(base, std::regex("/[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+/@niaross"))) << base;
  EXPECT_EQ(home, base);

  // A place made by PUT name/, a file written into it and read back.
  Answer made = fetch(port, "PUT", base + "/notes/", "", "");
  // No cookie goes with this or the file requests below: the key within the address is what opens
  // the space.
  ASSERT_EQ(made.status, 204) << made.body;
  Answer listed = fetch(port, "GET", base + "/", "Accept: application/json\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::string id;
  // Kept in a variable because looping straight over ["rows"] of the parsed temporary could leave
  // a reference to a destroyed object.
  auto spaceRows = nlohmann::json::parse(listed.body)["rows"];
  for (const auto& row : spaceRows)
    if (row.value("name", "") == "notes") id = row.value("id", "");
  ASSERT_FALSE(id.empty()) << listed.body;

  Answer notes = open(token, nia + "/notes");
  ASSERT_EQ(notes.status, 200) << notes.body;
  std::string at = notes.body;
  EXPECT_EQ(at.substr(at.rfind('/') + 1), id);
  Answer wrote = fetch(port, "PUT", at + "/a.md", "", "# first words\n");
  ASSERT_EQ(wrote.status, 204) << wrote.body;
  Answer read = fetch(port, "GET", at + "/a.md");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "# first words\n");
  Answer rows = fetch(port, "GET", at + "/", "Accept: application/json\r\n");
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_NE(rows.body.find("\"name\":\"a.md\""), std::string::npos) << rows.body;

  // A stranger, signed in too, finds neither the place nor its file.
  std::string other;
  std::string strangerToken = signIn("sam@example.com", "Sam Vale", &other);
  ASSERT_FALSE(strangerToken.empty());
  Answer hidden = open(strangerToken, nia + "/notes");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "no such address\n");
  Answer own = open(strangerToken, other);
  ASSERT_EQ(own.status, 200) << own.body;
  // The search starts at 1 to pass the leading slash, so "/key/@name" gives "/key".
  std::string strangerKey = own.body.substr(0, own.body.find('/', 1));
  // The id is the real one, so the 404 comes from the stranger's key and not from a wrong address.
  Answer peek = fetch(port, "GET", strangerKey + "/" + id + "/a.md");
  EXPECT_EQ(peek.status, 404) << peek.body;
  EXPECT_EQ(peek.body.find("first words"), std::string::npos);
  EXPECT_EQ(fetch(port, "PUT", strangerKey + "/" + id + "/b.md", "", "x").status, 404);
  EXPECT_EQ(open("", nia + "/notes").status, 404);

  // The program is ended before its log is read, so the text is complete. Both tokens were
  // asserted non-empty above; an empty one would be found in any text.
  program->kill();
  program->wait(5000);
  std::string log = program->stderrText();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find(strangerToken), std::string::npos) << log;
}

}  // namespace
}  // namespace torvane
