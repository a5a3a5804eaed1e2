// Joining and leaving a place's letters on the real program, with the real mail catcher taking the join letters:
// the form post mails one letter, its link only asks, its button lets the person in, and leave links stop letters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "accounts/kept.h"
#include "accounts/tokens.h"
#include "e2e/served.h"
#include "live/chat_lists.h"
#include "places/lines.h"
#include "support/mail_catcher.h"
#include "support/wait.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::fetch;
using testing::slurp;
using namespace std::chrono_literals;

// It ends in its own line break, so further header lines can be appended to it, as the JSON
// request below does.
const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";

// The text of a quoted-printable body, as a mail program shows it.
std::string unquoted(const std::string& qp) {
  // Plain characters are copied, a soft line break vanishes and =XX becomes one byte. An = too
  // near the end to have two characters after it is dropped.
  std::string out;
  for (size_t i = 0; i < qp.size(); i++) {
    if (qp[i] != '=') {
      out += qp[i];
    } else if (qp.compare(i + 1, 2, "\r\n") == 0 || qp.compare(i + 1, 1, "\n") == 0) {
      // The loop's own i++ steps over the = itself, so only the line break is skipped here: two
      // characters for CRLF, one for a bare LF.
      i += qp[i + 1] == '\r' ? 2 : 1;
    } else if (i + 2 < qp.size()) {
      // For "=3D" the digits "3D" read as hex give 61, which is the character =. Digits that are
      // not hex, such as "=zz", make stoi throw.
      out += char(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

class JoinLeaveEndToEnd : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    catcher = std::make_unique<testing::MailCatcher>(dir.path() + "/mail", dir.path());
    ASSERT_TRUE(catcher->ok()) << catcher->stderrText();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("notes", notesID));
    made.push_back(notesID);
    ASSERT_FALSE(ann.makePlace("diary", diaryID));
    made.push_back(diaryID);
    // The * line is what sets the two places apart: notes has it and diary does not, so a
    // stranger's request to diary ends differently.
    share("ann", "notes", "* view");
    share("ann", "notes", "bob view");
    share("ann", "diary", "carl edit");
    // The mail settings and the domain go in before start(), because a running process does not
    // pick up later changes to its environment.
    extraEnv = catcher->smtpEnv();
    extraEnv["TORVANE_SERVICE_DOMAIN"] = "torvane.test";
    start();
  }
  // TearDown runs even when an ASSERT in SetUp failed, so either pointer may still be null here.
  void TearDown() override {
    if (program) program->kill();
    if (catcher) catcher->kill();
    Served::TearDown();
  }

  std::vector<std::string> lettersTo(const std::string& address) { return catcher->lettersTo(address); }
  // The link of the one join letter to the address, once it came.
  std::string joinLinkFor(const std::string& address) {
    std::vector<std::string> got;
    // The result of the wait is not checked, because the size test below fails on no letter as
    // well as on several. The wait ends at the first letter, so a later second one has to be
    // looked for separately.
    testing::eventually([&] { return !(got = lettersTo(address)).empty(); }, 10s);
    if (got.size() != 1) {
      ADD_FAILURE() << got.size() << " letters to " << address;
      return "";
    }
    std::smatch m;
    // The headers end at the first blank line, written with LF or CRLF. Without one, the whole
    // letter is searched.
    size_t body = got[0].find("\n\n") != std::string::npos ? got[0].find("\n\n") : got[0].find("\r\n\r\n");
    std::string text = unquoted(got[0].substr(body == std::string::npos ? 0 : body));
    // The body is decoded first because a soft line break could split the link. Only the path is
    // captured, so the test can fetch it from the local port instead of the domain in the letter.
    if (!std::regex_search(text, m, std::regex("https://torvane\\.test(/api/join/[A-Za-z0-9_.~-]+)"))) {
      ADD_FAILURE() << text;
      return "";
    }
    // The match points into text, so the path is copied out while text still exists.
    return m[1];
  }
  // Headers given by a caller replace the form type rather than add to it, so they must name a
  // content type themselves.
  Answer ask(const std::string& id, const std::string& body, const std::string& headers = form) {
    return fetch(port, "POST", "/~/" + id + "/.people", headers, body);
  }
  // Read straight from the disk, so comparisons before and after a request don't depend on what
  // the program answers.
  std::string people(const std::string& name) { return slurp(lineFile(PlaceLoc{"ann", name}, ".people")); }

  const std::string notesID = "5b1e4c2a-7d3f-4e6a-9b8c-0a1b2c3d4e5f";
  const std::string diaryID = "6c2f5d3b-8e4a-4f7b-8c9d-1b2c3d4e5f60";
  std::unique_ptr<testing::MailCatcher> catcher;
};

TEST_F(JoinLeaveEndToEnd, AFormPostMailsOneLetterWhoseLinkAsksAndWhoseButtonLetsThePersonIn) {
  // Posted in mixed case but looked up in lower case; the repeats below in lower case must count
  // as the same address.
  Answer asked = ask(notesID, "email=Zed%40Far.Example&honey=");
  ASSERT_EQ(asked.status, 303) << asked.body;
  EXPECT_EQ(asked.header("location"), "/~/" + notesID + "/#sent");
  std::string link = joinLinkFor("zed@far.example");
  ASSERT_FALSE(link.empty());
  std::string letter = lettersTo("zed@far.example")[0];
  EXPECT_NE(letter.find("Subject: letters from notes?"), std::string::npos) << letter;
  EXPECT_NE(letter.find("From: \"ann\" <notes.ann@torvane.test>"), std::string::npos) << letter;

  // Asked again, and as JSON: the same answer each time, and no second letter.
  EXPECT_EQ(ask(notesID, "email=zed%40far.example").status, 303);
  Answer json = ask(notesID, "email=zed%40far.example", form + "Accept: application/json\r\n");
  EXPECT_EQ(json.status, 204);
  EXPECT_EQ(json.body, "");

  // Following the link changes nothing.
  std::string was = people("notes");
  // Mail scanners and previews open links by themselves, so a GET that joined would let in people
  // who never pressed the button.
  Answer page = fetch(port, "GET", link);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("zed@far.example asked for letters from ann/notes."), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<form method=\"post\"><button"), std::string::npos) << page.body;
  EXPECT_EQ(people("notes"), was);

  // The button makes the person a reader: the people list, read back over HTTP, holds them as a viewer.
  Answer done = fetch(port, "POST", link, form, "");
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("zed@far.example gets letters from ann/notes now."), std::string::npos) << done.body;
  Answer listed = fetch(port, "GET", "/" + keyOf("ann") + "/" + notesID + "/.people");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("zed@far.example view\n"), std::string::npos) << listed.body;

  // That no letter comes can't be polled for, so a stray second one gets a second to arrive before
  // the count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lettersTo("zed@far.example").size(), 1u);
}

TEST_F(JoinLeaveEndToEnd, AStrangerAskingAPrivatePlaceIsAskedForAndTheEditorsHearOfIt) {
  ASSERT_EQ(ask(diaryID, "email=ida%40far.example").status, 303);
  std::string link = joinLinkFor("ida@far.example");
  ASSERT_FALSE(link.empty());
  std::string was = people("diary");
  EXPECT_EQ(fetch(port, "POST", link, form, "").status, 200);
  // Pressing the button confirms the request only; the people list stays as it was.
  EXPECT_EQ(people("diary"), was);
  // The owner and the one person with edit rights each get a chat. There is no wait, so the chats
  // must be on disk once the POST is answered.
  for (std::string editor : {"ann", "carl"}) {
    auto chats = listChats(chatsDir(editor, ""));
    ASSERT_EQ(chats.size(), 1u) << editor;
    EXPECT_EQ(chats[0].name, "ida@far.example asked to join diary on torvane");
  }
}

TEST_F(JoinLeaveEndToEnd, TrapsAndTheServicesOwnAddressesGetNoLetter) {
  // A filled honey field gets the same 303 as a real request, so the answer gives nothing away.
  EXPECT_EQ(ask(notesID, "email=fay%40far.example&honey=robot").status, 303);
  EXPECT_EQ(ask(notesID, "email=fay%40torvane.test").status, 303);
  // A post to the people page without an address is no sheet's, and a visitor's post to a sheet in the tree is
  // refused.
  EXPECT_EQ(ask(notesID, "name=fay").status, 404);
  EXPECT_EQ(fetch(port, "POST", "/~/" + notesID + "/list.csv", form, "email=fay%40far.example").status, 405);
  // A browser's multipart form counts as well; an address in the query alone does not.
  EXPECT_EQ(fetch(port, "POST", "/~/" + notesID + "/.people?email=fay%40far.example", form, "name=fay").status, 303);
  std::string multipart =
      "--b0\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\ngus@far.example\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"honey\"\r\n\r\n\r\n--b0--\r\n";
  EXPECT_EQ(ask(notesID, multipart, "Content-Type: multipart/form-data; boundary=b0\r\n").status, 303);
  // This letter shows that mail is getting through, which gives the empty results below their
  // meaning.
  ASSERT_FALSE(joinLinkFor("gus@far.example").empty());
  std::this_thread::sleep_for(500ms);
  // Three posts above carried this address: with the honey field filled, to list.csv, and in the
  // query alone.
  EXPECT_TRUE(lettersTo("fay@far.example").empty());
  EXPECT_TRUE(lettersTo("fay@torvane.test").empty());
}

TEST_F(JoinLeaveEndToEnd, LeaveLinksAndOneClickUnsubscribesStopTheLetters) {
  // Dora is listed by address and bob by name, and leaving works differently for them: her line is
  // removed, while his stays and a mark stops his letters.
  share("ann", "notes", "dora@else.example view");
  std::string dora = "/api/leave/" + signedToken("leave", {"ann", "notes", "dora@else.example"});
  std::string bob = "/api/leave/" + signedToken("leave", {"ann", "notes", "bob"});
  std::string was = people("notes");
  Answer page = fetch(port, "GET", dora);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("dora@else.example gets letters from ann/notes."), std::string::npos) << page.body;
  EXPECT_EQ(fetch(port, "GET", bob).status, 200);
  EXPECT_EQ(people("notes"), was);
  EXPECT_FALSE(fs::exists(stoppedFile("ann", "notes")));

  // The button of the page.
  Answer done = fetch(port, "POST", dora, form, "");
  EXPECT_EQ(done.status, 200);
  // The page has a curly apostrophe, so a straight one would not match.
  EXPECT_NE(done.body.find("dora@else.example won\u2019t get letters from ann/notes anymore."), std::string::npos)
      << done.body;
  EXPECT_EQ(people("notes").find("dora@else.example"), std::string::npos) << people("notes");
  // A mail program's one-click unsubscribe.
  Answer oneClick = fetch(port, "POST", bob, form, "List-Unsubscribe=One-Click");
  EXPECT_EQ(oneClick.status, 200);
  auto marks = nlohmann::json::parse(slurp(stoppedFile("ann", "notes")));
  EXPECT_TRUE(marks.contains("bob")) << marks.dump();
  EXPECT_NE(people("notes").find("bob view"), std::string::npos);
}

TEST_F(JoinLeaveEndToEnd, ForgedAndRunOutLinksShowTheRunOutPage) {
  std::string token = signedToken("leave", {"ann", "notes", "bob"});
  // A token ending in A gets B and any other gets A, so the forged token always differs from the
  // signed one.
  token.back() = token.back() == 'A' ? 'B' : 'A';
  // Properly signed, but its last field is a time one second in the past, so it has run out
  // without any waiting.
  std::string old = signedToken("join", {"ann", "notes", "zed@far.example", std::to_string(std::time(nullptr) - 1)});
  for (std::string path : {"/api/leave/" + token, "/api/join/" + old, std::string("/api/join/nothing")}) {
    for (std::string method : {"GET", "POST"}) {
      Answer a = fetch(port, method, path, form, "");
      EXPECT_EQ(a.status, 404) << method << " " << path;
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("<p style=\"margin:0\">this link has run out.</p>"), std::string::npos) << a.body;
    }
  }
  // The forged token named bob and was also posted, so a mark here would mean it had been
  // accepted.
  EXPECT_FALSE(fs::exists(stoppedFile("ann", "notes")));
}

}  // namespace
}  // namespace torvane
