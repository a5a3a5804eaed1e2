// Chats through the mount on the real program: two accounts sharing a place write and read what each hears, the
// streams hear of it, and a chat marked seen is mailed to nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "accounts/kept.h"
#include "e2e/served.h"
#include "support/mail_catcher.h"
#include "support/sse_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::fetch;
using testing::slurp;
using namespace std::chrono_literals;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string file(int64_t ts, const std::string& id) {
  char name[64];
  snprintf(name, sizeof name, "%013lld-%s.json", static_cast<long long>(ts), id.c_str());
  return name;
}

// The next record of the type, skipping the others; "" when none came in time.
std::string nextOfType(testing::SseClient& s, const std::string& type) {
  for (int i = 0; i < 40; i++) {
    std::string rec = s.next(5000);
    if (rec.empty()) return "";
    if (rec[0] != '{') continue;
    auto j = nlohmann::json::parse(rec, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return rec;
  }
  return "";
}

class ChatsMountEndToEnd : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("notes", notesID));
    made.push_back(notesID);
  }
  void TearDown() override {
    if (program) program->kill();
    if (catcher) catcher->kill();
    Served::TearDown();
  }
  std::string as(const std::string& person, const std::string& rest) {
    return "/" + keyOf(person) + "/" + notesID + "/" + rest;
  }
  Answer put(const std::string& person, const std::string& rest, const std::string& body) {
    return fetch(port, "PUT", as(person, rest), "", body);
  }
  Answer get(const std::string& person, const std::string& rest) {
    return fetch(port, "GET", as(person, rest), "Accept: application/json\r\n");
  }
  nlohmann::json stored(const std::string& chat, const std::string& name) {
    return nlohmann::json::parse(slurp(chatsDir("ann", "notes") + "/" + chat + "/" + name), nullptr, false);
  }
  std::vector<std::string> listed(const std::string& person) {
    std::vector<std::string> out;
    Answer a = get(person, ".chats/");
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& row : j["rows"]) out.push_back(row.value("name", ""));
    return out;
  }

  const std::string notesID = "3c9e1a7b-5d2f-4b8a-8c6e-1f2a3b4c5d6e";
  std::unique_ptr<testing::MailCatcher> catcher;
};

TEST_F(ChatsMountEndToEnd, TwoPeopleChatAndEachReadsWhatTheyHear) {
  start();
  ASSERT_EQ(put("ann", ".people/bob", "view").status, 204);
  testing::SseClient placeStream(port, "/" + keyOf("ann") + "/" + notesID + "/");
  testing::SseClient ownerStream(port, "/" + keyOf("ann") + "/@ann/");
  testing::SseClient bobStream(port, "/" + keyOf("bob") + "/@bob/");
  ASSERT_TRUE(placeStream.ok() && ownerStream.ok() && bobStream.ok());

  int64_t ts = nowMillis();
  const std::string m1 = file(ts, "m1"), m2 = file(ts + 1, "m2"), m3 = file(ts + 2, "m3");
  // ann begins a chat with bob; the address leaves the text and the author is who wrote it.
  Answer a = put("ann", ".chats/c1/chat.json", R"({"author":"bob","name":"plans"})");
  ASSERT_LT(a.status, 300) << a.body;
  a = put(
      "ann", ".chats/c1/" + m1,
      R"({"id":"m1","author":"bob","role":"user","text":"@bob, the plan is ready","ts":)" + std::to_string(ts) + "}");
  ASSERT_LT(a.status, 300) << a.body;
  EXPECT_EQ(stored("c1", m1), nlohmann::json::parse(R"({"author":"ann","branch":"main","id":"m1","role":"user",
                                     "text":"the plan is ready","to":["bob"],"ts":)" +
                                                    std::to_string(ts) + "}"));
  EXPECT_EQ(stored("c1", "chat.json").value("author", ""), "ann");
  // The place's stream and the owner's account stream log the chat; bob hears of it on his own.
  EXPECT_NE(nextOfType(placeStream, "chat"), "");
  EXPECT_NE(nextOfType(ownerStream, "chat"), "");
  EXPECT_NE(nextOfType(bobStream, "waits"), "");

  // bob, a viewer, reads it and answers: his answer goes to every editor, and is his whatever it says.
  Answer read = get("bob", ".chats/c1/" + m1);
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find("the plan is ready"), std::string::npos);
  a = put("bob", ".chats/c1/" + m2,
          R"({"id":"m2","author":"ann","role":"user","text":"@everyone: good","to":["*"],"ts":)" +
              std::to_string(ts + 1) + "}");
  ASSERT_LT(a.status, 300) << a.body;
  auto answer = stored("c1", m2);
  EXPECT_EQ(answer["author"], "bob");
  EXPECT_EQ(answer["text"], "@everyone: good");
  EXPECT_EQ(answer["to"], nlohmann::json::parse(R"(["ann"])"));

  // A chat ann keeps to herself: bob gets 404 for it, even for its seen mark, and does not list it.
  ASSERT_LT(put("ann", ".chats/c2/chat.json", R"({"name":"mine"})").status, 300);
  ASSERT_LT(put("ann", ".chats/c2/" + m3,
                R"({"id":"m3","role":"user","text":"note to self","ts":)" + std::to_string(ts + 2) + "}")
                .status,
            300);
  EXPECT_EQ(get("bob", ".chats/c2/" + m3).status, 404);
  EXPECT_EQ(get("bob", ".chats/c2/chat.json").status, 404);
  EXPECT_EQ(put("bob", ".chats/c2/seen", "").status, 404);
  EXPECT_EQ(listed("bob"), std::vector<std::string>{"plans"});
  auto mine = listed("ann");
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, (std::vector<std::string>{"mine", "plans"}));
  // Someone the place is not shared with sees no chats at all, and may not write one.
  EXPECT_EQ(get("carl", ".chats").status, 404);
  EXPECT_EQ(put("carl", ".chats/c3/chat.json", "{}").status, 404);
  // Below edit rank, bob changes no file of ann's.
  EXPECT_EQ(put("bob", ".chats/c1/chat.json", R"({"name":"his"})").status, 403);
  EXPECT_EQ(stored("c1", "chat.json").value("name", ""), "plans");
}

TEST_F(ChatsMountEndToEnd, AChatSeenThroughTheMountIsNotLetteredAndNoLongerWaits) {
  // Two chats said to everyone a while ago: bob, a viewer, hears both.
  int64_t ts = nowMillis() - 25'000;
  for (const std::string chat : {"c1", "c2"}) {
    std::string folder = chatsDir("ann", "notes") + "/" + chat;
    fs::create_directories(folder);
    testing::spit(folder + "/chat.json",
                  nlohmann::json{{"author", "ann"}, {"state", "open"}, {"updated", ts}, {"name", chat}}.dump());
    nlohmann::json m{{"id", "m1"}, {"author", "ann"}, {"role", "user"}, {"text", "words of " + chat},
                     {"ts", ts},   {"to", {"*"}}};
    testing::spit(folder + "/" + file(ts, "m1"), m.dump());
  }
  share("ann", "notes", "bob view");
  catcher = std::make_unique<testing::MailCatcher>(dir.path() + "/mail", dir.path());
  ASSERT_TRUE(catcher->ok()) << catcher->stderrText();
  extraEnv = catcher->smtpEnv();
  extraEnv["TORVANE_SERVICE_DOMAIN"] = "torvane.test";
  extraEnv["TORVANE_TEST_LETTER_PASS"] = "5";

  // Before the first pass can run, bob reads c1 in the app.
  start();
  EXPECT_EQ(put("bob", ".chats/c1/seen", "").status, 204);
  EXPECT_EQ(sawUpTo("ann", "notes", "c1", "bob"), ts);
  // A seen mark of a chat that is not there still answers 204.
  EXPECT_EQ(put("bob", ".chats/nochat/seen", "").status, 204);

  // The list says only the unseen chat waits on bob.
  Answer list = get("bob", ".chats");
  ASSERT_EQ(list.status, 200);
  std::map<std::string, bool> waits;
  auto rows = nlohmann::json::parse(list.body)["rows"];
  for (const auto& row : rows)
    waits[row["name"].get<std::string>()] = row.value("yours", false);
  EXPECT_EQ(waits, (std::map<std::string, bool>{{"c1", false}, {"c2", true}}));

  auto letters = [&] { return catcher->lettersTo("bob@mail.example.org"); };
  ASSERT_TRUE(testing::eventually([&] { return !letters().empty(); }, 30s)) << program->stderrText();
  // One more pass, and still only the unseen chat was mailed.
  std::this_thread::sleep_for(6s);
  auto got = letters();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("words of c2"), std::string::npos);
  EXPECT_EQ(got[0].find("words of c1"), std::string::npos);
}

}  // namespace
}  // namespace torvane
