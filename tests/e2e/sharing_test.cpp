// Sharing a place over HTTP on the real program: people added line by line and as a whole file, the public line
// with and without a word, invitations as chats, a mailed address claimed by signing up, and asking to join.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "cloud/cloud_place.h"
#include "e2e/served.h"
#include "fakes/fake_smtp.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/lines.h"
#include "places/roles.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;
using testing::slurp;

class SharingOverHTTP : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("notes", notesID));
    made.push_back(notesID);
    testing::spit(placeDir("ann", "notes") + "/a.md", "hello\n");
  }

  std::string at(const std::string& key, const std::string& rest) { return "/" + key + "/" + notesID + "/" + rest; }
  std::string as(const std::string& person, const std::string& rest) { return at(keyOf(person), rest); }
  Answer put(const std::string& person, const std::string& rest, const std::string& body) {
    return fetch(port, "PUT", as(person, rest), "", body);
  }
  Answer del(const std::string& person, const std::string& rest) { return fetch(port, "DELETE", as(person, rest)); }
  std::string people() { return slurp(lineFile(PlaceLoc{"ann", "notes"}, ".people")); }

  // The person's chat list, as their account space lists it: "author: name" each.
  std::vector<std::string> chatList(const std::string& person) {
    std::vector<std::string> out;
    for (const auto& c : cloudAt(person, "", person, false)->chats()) out.push_back(c.author + ": " + c.name);
    return out;
  }

  const std::string notesID = "5b1e4c2a-7d3f-4e6a-9b8c-0a1b2c3d4e5f";
};

// The next record of the type, skipping the others; "" when none came in time.
std::string nextOfType(testing::SseClient& s, const std::string& type) {
  for (int i = 0; i < 20; i++) {
    std::string rec = s.next(5000);
    if (rec.empty()) return "";
    if (rec[0] != '{') continue;
    auto j = nlohmann::json::parse(rec);
    if (j.value("type", "") == type) return rec;
  }
  return "";
}

TEST_F(SharingOverHTTP, AnAccountReadsAndEditsByItsRoleAndFindsTheInvitation) {
  start();
  testing::SseClient stream(port, "/" + keyOf("bob") + "/@bob/");
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_EQ(fetch(port, "GET", as("bob", "a.md")).status, 404);

  Answer shared = put("ann", ".people/bob", "view");
  ASSERT_EQ(shared.status, 204) << shared.body;
  EXPECT_EQ(people(), "ann own\nbob view\n");
  Answer read = fetch(port, "GET", as("bob", "a.md"));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "hello\n");
  EXPECT_EQ(put("bob", "b.md", "mine").status, 404);

  // The invitation is a chat in bob's own space: his stream hears of it and his chat list shows it.
  std::string chat = nextOfType(stream, "chat");
  ASSERT_FALSE(chat.empty());
  std::vector<std::string> invited{"ann: ann added you to notes on torvane"};
  EXPECT_EQ(chatList("bob"), invited);
  auto list = cloudAt("bob", "", "bob", false)->chats();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(chat)["chat"], list[0].id);

  // A new role lets bob write; it invites nobody again, and the same role again changes nothing.
  ASSERT_EQ(put("ann", ".people/bob", "edit").status, 204);
  EXPECT_EQ(people(), "ann own\nbob edit\n");
  EXPECT_EQ(put("bob", "b.md", "mine").status, 204);
  EXPECT_EQ(put("ann", ".people/bob", "edit").status, 204);
  EXPECT_EQ(chatList("bob"), invited);

  Answer gone = del("ann", ".people/bob");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(people(), "ann own\n");
  EXPECT_EQ(fetch(port, "GET", as("bob", "a.md")).status, 404);
}

TEST_F(SharingOverHTTP, AnEditorGivesNoOwnAndTheOwnersLineStays) {
  start();
  ASSERT_EQ(put("ann", ".people/carl", "edit").status, 204);
  struct Case {
    std::string person, method, rest, body;
    int code;
    std::string words;
  } cases[] = {
      {"carl", "PUT", ".people/bob", "own", 403, "not yours\n"},
      {"carl", "PUT", ".people/*", "view", 404, "no such path\n"},
      {"carl", "DELETE", ".people/ann", "", 403, "ann's line is their address, and stays\n"},
      {"ann", "DELETE", ".people/ann", "", 403, "ann's line is their address, and stays\n"},
      {"ann", "PUT", ".people/bob", "see", 400, "a role is view, edit or own\n"},
      {"ann", "PUT", ".people/nobody", "view", 404, "no such name\n"},
      // The whole file goes line by line: the owner's line is refused and nothing is removed.
      {"ann", "DELETE", ".people", "", 403, "ann's line is their address, and stays\n"},
      {"carl", "PUT", ".people", "ann own\ncarl edit\nbob own\n", 403, "not yours\n"},
  };
  for (const auto& c : cases) {
    Answer a = fetch(port, c.method, as(c.person, c.rest), "", c.body);
    EXPECT_EQ(a.status, c.code) << c.person << " " << c.method << " " << c.rest;
    EXPECT_EQ(a.body, c.words) << c.person << " " << c.method << " " << c.rest;
    EXPECT_EQ(people(), "ann own\ncarl edit\n");
  }
  EXPECT_EQ(put("carl", ".people/bob", "view").status, 204);
  EXPECT_EQ(people(), "ann own\nbob view\ncarl edit\n");
  EXPECT_EQ(chatList("bob"), std::vector<std::string>{"carl: carl added you to notes on torvane"});
}

TEST_F(SharingOverHTTP, AWholeFileWithARefusedLineChangesNothingAndInvitesNobody) {
  start();
  Answer refused = put("ann", ".people", "ann own\nbob view\nnew@x.org edit\nzed view\n");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "no such name\n");
  EXPECT_EQ(people(), "ann own\n");
  EXPECT_TRUE(chatList("bob").empty());
  EXPECT_TRUE(chatList("ann").empty());

  Answer whole = put("ann", ".people", "ann own\nBob view\nNew@X.org edit\n");
  EXPECT_EQ(whole.status, 204) << whole.body;
  EXPECT_EQ(people(), "ann own\nbob view\nnew@x.org edit\n");
  // The account is invited; the address is listed, but a whole file mails no one.
  EXPECT_EQ(chatList("bob"), std::vector<std::string>{"ann: ann added you to notes on torvane"});
  EXPECT_TRUE(chatList("ann").empty());
  EXPECT_EQ(fetch(port, "GET", as("ann", ".people")).body, "ann own\nbob view\nnew@x.org edit\n");
  // A viewer reads the list without its invitations.
  EXPECT_EQ(fetch(port, "GET", as("bob", ".people")).body, "ann own\nbob view\n");
}

TEST_F(SharingOverHTTP, EveryoneWithAndWithoutAWord) {
  start();
  EXPECT_EQ(fetch(port, "GET", at("~", "a.md")).status, 404);
  ASSERT_EQ(put("ann", ".people/*", "edit").status, 204);
  EXPECT_EQ(people(), "ann own\n* view\n");
  EXPECT_EQ(fetch(port, "GET", at("~", "a.md")).status, 200);
  EXPECT_EQ(put("bob", "b.md", "x").status, 404);  // everyone sees, nobody edits

  ASSERT_EQ(put("ann", ".people/*", "view  open   sesame").status, 204);
  EXPECT_EQ(people(), "ann own\n* view open sesame\n");
  EXPECT_EQ(fetch(port, "GET", at("~", "a.md")).status, 404);
  std::string proven = wordKey("", wordProof("ann", "notes"));
  EXPECT_EQ(fetch(port, "GET", at(proven, "a.md")).status, 200);

  Answer inSpace = fetch(port, "PUT", "/" + keyOf("ann") + "/@ann/.people/*", "", "view word");
  EXPECT_EQ(inSpace.status, 400);
  EXPECT_EQ(inSpace.body, "a word opens one folder\n");
  EXPECT_EQ(slurp(lineFile(PlaceLoc{"ann", ""}, ".people")), "ann own\n");
}

TEST_F(SharingOverHTTP, AskingToJoinTellsTheEditorsOnce) {
  start();
  ASSERT_EQ(put("ann", ".people/carl", "edit").status, 204);
  ASSERT_EQ(put("ann", ".people/*", "view secret").status, 204);
  // bob came through the word: he sees the place and asks to be let in.
  std::string bobs = wordKey("bob", wordProof("ann", "notes"));
  ASSERT_EQ(fetch(port, "GET", at(bobs, "a.md")).status, 200);
  Answer asked = fetch(port, "PUT", at(bobs, ".people/bob"));
  EXPECT_EQ(asked.status, 204) << asked.body;
  EXPECT_EQ(fetch(port, "PUT", at(bobs, ".people/bob")).status, 204);
  const std::string request = "bob: bob asked to join notes on torvane";
  EXPECT_EQ(chatList("ann"), std::vector<std::string>{request});
  auto carls = chatList("carl");
  EXPECT_EQ(std::count(carls.begin(), carls.end(), request), 1) << carls.size();
  EXPECT_EQ(people(), "ann own\n* view secret\ncarl edit\n");
  // Someone else's line is not theirs to ask for.
  EXPECT_EQ(fetch(port, "PUT", at(bobs, ".people/dan")).status, 404);

  // In a plainly public place the asker is listed at once.
  ASSERT_EQ(put("ann", ".people/*", "view").status, 204);
  EXPECT_EQ(put("bob", ".people/bob", "").status, 204);
  EXPECT_EQ(people(), "ann own\n* view\nbob view\ncarl edit\n");
  EXPECT_EQ(chatList("ann"), std::vector<std::string>{request});
}

std::string mailedCode(const testing::SmtpSession& s) {
  std::smatch m;
  std::string message = s.message();
  if (!std::regex_search(message, m, std::regex("\r\n([0-9a-f]{8})\r\n"))) return "";
  return m[1];
}

TEST_F(SharingOverHTTP, AnAddressIsInvitedAndClaimedWhenItSignsUp) {
  testing::FakeSmtp smtp({});
  extraEnv = {{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(smtp.port())}};
  start();
  Answer shared = put("ann", ".people/Dee@Example.org", "view");
  ASSERT_EQ(shared.status, 204) << shared.body;
  EXPECT_EQ(people(), "ann own\ndee@example.org view\n");
  // Dee has no account yet: the invitation waits in ann's space, addressed to the address.
  auto folder = chatsDir("ann", "");
  auto chats = listChats(folder);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].name, "ann invited you to notes on torvane");
  auto messages = readChatMessages(folder, chats[0].id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].to, std::vector<std::string>{"dee@example.org"});
  EXPECT_NE(messages[0].text.find("sign in with this email address."), std::string::npos) << messages[0].text;

  const std::string json = "Content-Type: application/json\r\n";
  ASSERT_EQ(fetch(port, "POST", "/api/token", json, R"({"email": "dee@example.org"})").status, 200);
  auto sessions = smtp.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  Answer in = fetch(port, "POST", "/api/login", "Cookie: zull-asked=dee%40example.org\r\n" + json,
                    nlohmann::json{{"code", mailedCode(sessions[0])}, {"name", "Dee"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  std::string dee = nlohmann::json::parse(in.body)["username"];
  EXPECT_EQ(dee, "dee");
  EXPECT_EQ(people(), "ann own\ndee view\n");
  Answer read = fetch(port, "GET", as(dee, "a.md"));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "hello\n");
  EXPECT_EQ(put(dee, "b.md", "x").status, 404);
}

}  // namespace
}  // namespace torvane
