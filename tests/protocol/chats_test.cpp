#include "protocol/chats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/kept.h"
#include "base/task/task.h"
#include "live/chat_store.h"
#include "places/past_place.h"
#include "places/place_fixture.h"
#include "support/recorder.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;
using testing::spit;

// A store that says it serves a branch.
class BranchStore : public ChatStore {
 public:
  BranchStore(DiskStore plain, std::string branch) : ChatStore(std::move(plain)), served(std::move(branch)) {}
  Self self() override {
    Self s = ChatStore::self();
    s.branch = served;
    return s;
  }
  std::string branch() override { return served; }
  std::string served;
};

// A place of the service as the mount sees it: the caller, what they may, and the store of a real place folder.
class FakePlace : public Place {
 public:
  FakePlace(PlaceLoc loc, std::string who, int level) : loc(std::move(loc)), caller(std::move(who)), level(level) {}

  PlaceLoc loc;
  std::string caller;
  int level;
  std::string branch;
  int listed = 0;  // how often the chat list was asked for

  std::string ID() override { return "id"; }
  void answer(ResponseWriter&, Request&, const std::string&) override {}
  std::vector<ChatMeta> chats() override {
    listed++;
    ChatMeta m;
    m.id = "listed";
    m.state = "open";
    return {m};
  }
  PlaceFound enter(const std::string&) override { return {}; }
  void events(ResponseWriter&, Request&, const std::string&) override {}
  bool may(const std::string&, int l) override { return l <= level; }
  void seek(ResponseWriter&, Request&, const std::string&, const std::string&) override {}
  void serveBackstage(ResponseWriter&, Request&, const std::string&) override {}
  std::shared_ptr<Store> store() override {
    return std::make_shared<BranchStore>(DiskStore(placeDir(loc.owner, loc.name), "id", loc.owner), branch);
  }
  std::pair<PlaceLoc, std::string> where() override { return {loc, placeDir(loc.owner, loc.name)}; }
  std::string who() override { return caller; }
  std::optional<std::string> cloudRole() override { return std::string(level >= 3 ? "edit" : "view"); }
};

std::string messageJSON(const std::string& id, int64_t ts, const std::string& author, const std::string& to,
                        const std::string& text = "words") {
  return R"({"id":")" + id + R"(","author":")" + author + R"(","role":"user","text":")" + text + R"(","ts":)" +
         std::to_string(ts) + R"(,"to":)" + to + "}";
}

// ann's place notes: bob views it, carl edits it.
// c1: ann to carl (bob hears nothing); c2: ann to everyone; c3: ann to carl, then ann to bob (bob hears the second).
class ChatsGate : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "notes");
    share("ann", "notes", "bob view");
    share("ann", "notes", "carl edit");
    chats = chatsDir("ann", "notes");
    write("c1", "chat.json", R"({"author":"ann","state":"open","updated":1700000000000})");
    write("c1", "1700000000000-m1.json", messageJSON("m1", 1700000000000, "ann", R"(["carl"])"));
    write("c2", "chat.json", R"({"author":"ann","state":"open","updated":1700000000000})");
    write("c2", "1700000000000-m1.json", messageJSON("m1", 1700000000000, "ann", R"(["*"])"));
    write("c3", "chat.json", R"({"author":"ann","state":"open","updated":1700000000001})");
    write("c3", "1700000000000-m1.json", messageJSON("m1", 1700000000000, "ann", R"(["carl"])"));
    write("c3", "1700000000001-m2.json", messageJSON("m2", 1700000000001, "ann", R"(["bob"])"));
    write("c3", "drafts/bob", R"({"text":"half"})");
  }
  void write(const std::string& chat, const std::string& file, const std::string& text) {
    spit(chats + "/" + chat + "/" + file, text);
  }

  struct Served {
    bool answered;
    int code;
    std::string body;  // the answer, or the request's body when the router goes on
  };
  Served serve(Place& p, const std::string& method, const std::string& rest, const std::string& body = "") {
    Request r = makeRequest(method, "/k/id/.chats/" + rest, body);
    Recorder w;
    bool answered = chatsMount(p, w, r, rest);
    if (answered) return {true, w.code, w.body};
    auto left = r.readUpTo(1 << 20);
    return {false, w.code, left ? *left : "read failed"};
  }

  std::string chats;
};

TEST_F(ChatsGate, ChecksRunInTheirOrder) {
  const std::string said = messageJSON("m9", 1700000000009, "x", "[]");
  const std::string overheard =
      "this was said to everyone: answer it in a chat of your own, its chat.json {\"of\":\"c2\"}\n";
  struct Case {
    std::string who, method, rest, body;
    bool answered;
    int code;
    std::string words;  // the start of the answer; with answered false, the body the router gets
  } cases[] = {
      // Another's draft is 404 before anything is read, in a chat not there yet as in one the caller hears.
      {"bob", "PUT", "new/drafts/carl", "{}", true, 404, "404 page not found"},
      {"bob", "GET", "c3/drafts/carl", "", true, 404, "404 page not found"},
      {"carl", "PUT", "c3/drafts", "{}", true, 404, "404 page not found"},
      // A chat the caller hears nothing of is 404 for every file, its seen mark included.
      {"bob", "GET", "c1/chat.json", "", true, 404, "404 page not found"},
      {"bob", "PUT", "c1/seen", "", true, 404, "404 page not found"},
      {"bob", "PUT", "c1/drafts/bob", "{}", true, 404, "404 page not found"},
      // A seen mark of a chat not there is still 204.
      {"bob", "PUT", "nochat/seen", "", true, 204, ""},
      // Overhearing refuses an answer before its body is rewritten; reading and drafting stay open.
      {"bob", "PUT", "c2/1700000000009-m9.json", said, true, 403, overheard},
      {"bob", "PUT", "c2/chat.json", "{}", true, 403, overheard},
      {"bob", "GET", "c2/1700000000000-m1.json", "", false, 0, ""},
      {"bob", "PUT", "c2/drafts/bob", "{}", false, 0, R"({"author":"bob","branch":"main"})"},
      // A partial hearer: the unheard message and even their own draft are 404, the heard one goes on.
      {"bob", "GET", "c3/1700000000000-m1.json", "", true, 404, "404 page not found"},
      {"bob", "GET", "c3/drafts/bob", "", true, 404, "404 page not found"},
      {"bob", "GET", "c3/1700000000001-m2.json", "", false, 0, ""},
      {"bob", "GET", "c3/chat.json", "", false, 0, ""},
      // Whoever hears all of it, the router serves.
      {"carl", "GET", "c3/1700000000000-m1.json", "", false, 0, ""},
      {"carl", "GET", "c3/drafts/carl", "", false, 0, ""},
      // Writes that are no chat file, and other methods, pass unchanged.
      {"carl", "PUT", "c3/notes.txt", "{\"a\":1}", false, 0, "{\"a\":1}"},
      {"carl", "DELETE", "c3/chat.json", "", false, 0, ""},
      {"carl", "PUT", "", "x", false, 0, "x"},
  };
  for (const auto& c : cases) {
    FakePlace p({"ann", "notes"}, c.who, c.who == "carl" ? 3 : 2);
    p.branch = "main";
    auto got = serve(p, c.method, c.rest, c.body);
    std::string at = c.who + " " + c.method + " " + c.rest;
    EXPECT_EQ(got.answered, c.answered) << at;
    EXPECT_EQ(got.code, c.code) << at;
    if (c.answered) {
      EXPECT_EQ(got.body.substr(0, c.words.size()), c.words) << at;
    } else if (c.method == "PUT") {
      EXPECT_EQ(got.body, c.words) << at;
    }
  }
  // No seen mark was left for a chat bob may not see.
  EXPECT_EQ(sawUpTo("ann", "notes", "c1", "bob"), 0);
}

TEST_F(ChatsGate, TheListShowsToThoseWhoMaySeeThePlace) {
  for (const std::string rest : {"", "/"}) {
    FakePlace viewer({"ann", "notes"}, "bob", 1);
    auto got = serve(viewer, "GET", rest == "/" ? "" : rest);
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.code, 200);
    auto j = nlohmann::json::parse(got.body);
    ASSERT_EQ(j["rows"].size(), 1u);
    EXPECT_EQ(j["rows"][0]["id"], "listed");
    EXPECT_EQ(j.size(), 1u) << got.body;
    FakePlace stranger({"ann", "notes"}, "zed", 0);
    got = serve(stranger, "GET", "");
    EXPECT_EQ(got.code, 404);
    EXPECT_EQ(stranger.listed, 0);
  }
}

TEST_F(ChatsGate, APartialHearerListsOnlyWhatTheyHear) {
  FakePlace bob({"ann", "notes"}, "bob", 2);
  auto got = serve(bob, "GET", "c3");
  ASSERT_TRUE(got.answered);
  ASSERT_EQ(got.code, 200);
  auto j = nlohmann::json::parse(got.body);
  std::vector<std::string> names;
  for (const auto& row : j["rows"]) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"1700000000001-m2.json", "chat.json"}));
  // Writes of a partial hearer go on to the router.
  EXPECT_FALSE(serve(bob, "PUT", "c3/1700000000005-m5.json", "null").answered);
}

TEST_F(ChatsGate, SeenMarksTheChatForThoseWhoMaySeeThePlace) {
  FakePlace carl({"ann", "notes"}, "carl", 3);
  EXPECT_EQ(serve(carl, "PUT", "c3/seen").code, 204);
  EXPECT_EQ(sawUpTo("ann", "notes", "c3", "carl"), 1700000000001);
  EXPECT_EQ(slurp(toldFile("ann", "notes", "c3")), R"({"carl":1700000000001})");
  FakePlace blind({"ann", "notes"}, "ann", 0);
  EXPECT_EQ(serve(blind, "PUT", "c2/seen").code, 204);
  EXPECT_EQ(sawUpTo("ann", "notes", "c2", "ann"), 0);
}

TEST_F(ChatsGate, APastPlaceReadsTodaysChatsAndWritesNone) {
  auto now = std::make_shared<FakePlace>(PlaceLoc{"ann", "notes"}, "carl", 3);
  PastPlace past(now, nullptr);
  auto got = serve(past, "PUT", "c3/seen");
  EXPECT_EQ(got.code, 404);
  EXPECT_EQ(got.body, "404 page not found\n");
  EXPECT_EQ(sawUpTo("ann", "notes", "c3", "carl"), 0);
  got = serve(past, "GET", "");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(now->listed, 1);
}

// Each kind of write, as the router then stores it.
TEST_F(ChatsGate, WritesAreRewrittenExactly) {
  struct Case {
    std::string who, branch, rest, body, stored;
  } cases[] = {
      // chat.json: its author is the caller, and it never gets a branch.
      {"carl", "main", "new/chat.json", R"({"author":"ann","name":"plans","state":"open"})",
       R"({"author":"carl","name":"plans","state":"open"})"},
      // A draft gets the branch it was written on, unless it names one.
      {"carl", "main", "new/drafts/carl", R"({"text":"soon","ts":1700000000123})",
       R"({"author":"carl","branch":"main","text":"soon","ts":1700000000123})"},
      {"carl", "main", "new/drafts/Carl", R"({"branch":"","text":"x"})", R"({"author":"carl","branch":"","text":"x"})"},
      {"carl", "", "new/drafts/carl", R"({"text":"x"})", R"({"author":"carl","text":"x"})"},
      // An editor's leading @everyone says it to everyone, and the address leaves the text.
      {"carl", "", "new/1700000000000-m1.json", R"({"role":"user","text":"@everyone: lunch <now>","ts":1700000000000})",
       R"({"author":"carl","role":"user","text":"lunch \u003cnow\u003e","to":["*"],"ts":1700000000000})"},
      // So does the place's name; a leading person's name goes to them.
      {"carl", "", "new/1700000000000-m1.json", R"({"role":"user","text":"@notes hi","to":["ann"]})",
       R"({"author":"carl","role":"user","text":"hi","to":["ann","*"]})"},
      {"carl", "", "new/1700000000000-m1.json", R"({"role":"user","text":"@Bob, look"})",
       R"({"author":"carl","role":"user","text":"look","to":["bob"]})"},
      // A viewer's @everyone stays in the text, and every editor hears it instead.
      {"bob", "", "new/1700000000000-m1.json", R"({"role":"user","text":"@everyone: lunch","to":["*"]})",
       R"({"author":"bob","role":"user","text":"@everyone: lunch","to":["ann","carl"]})"},
      // An agent's message keeps no "*" and its leading address, but its later mentions count.
      {"carl", "", "new/1700000000000-m1.json",
       R"({"agent":"claude","role":"assistant","text":"@everyone done, @bob see","to":["*"]})",
       R"({"agent":"claude","author":"carl","role":"assistant","text":"@everyone done, @bob see","to":["bob"]})"},
      // Numbers pass through a double; large ones come out as a double would.
      {"carl", "", "new/1700000000000-m1.json", R"({"role":"user","text":"x","n":1.50,"big":12345678901234567890})",
       R"({"author":"carl","big":12345678901234567000,"n":1.5,"role":"user","text":"x"})"},
      // A body that does not decode as a message gets only its author.
      {"bob", "", "new/1700000000000-m1.json", R"({"text":7,"to":["*"]})", R"({"author":"bob","text":7,"to":["*"]})"},
      // Not an object: as sent.
      {"carl", "main", "new/1700000000000-m1.json", "null", "null"},
      {"carl", "main", "new/1700000000000-m1.json", "[1, 2]", "[1, 2]"},
      {"carl", "main", "new/1700000000000-m1.json", "{not json", "{not json"},
  };
  for (const auto& c : cases) {
    FakePlace p({"ann", "notes"}, c.who, c.who == "carl" ? 3 : 2);
    p.branch = c.branch;
    auto got = serve(p, "PUT", c.rest, c.body);
    EXPECT_FALSE(got.answered) << c.body;
    EXPECT_EQ(got.body, c.stored) << c.who << " " << c.body;
  }
}

TEST_F(ChatsGate, AChatFileTooLongIsRefused) {
  FakePlace p({"ann", "notes"}, "carl", 3);
  auto got = serve(p, "PUT", "new/chat.json", std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_TRUE(got.answered);
  EXPECT_EQ(got.code, 413);
}

TEST(ChatRewrites, OnlyAChangedObjectIsEncodedAgain) {
  int calls = 0;
  auto same = [&](std::string_view raw, nlohmann::json& o) {
    calls++;
    EXPECT_EQ(raw, R"({ "b": 1, "a": 2 })");
    return false;
  };
  EXPECT_EQ(rewriteJSON(R"({ "b": 1, "a": 2 })", same), R"({ "b": 1, "a": 2 })");
  EXPECT_EQ(calls, 1);
  auto touch = [](std::string_view, nlohmann::json& o) { return true; };
  EXPECT_EQ(rewriteJSON(R"({ "b": 1, "a": {"d": 2.0, "c": [3]} })", touch), R"({"a":{"c":[3],"d":2},"b":1})");
  EXPECT_EQ(rewriteJSON("\"text\"", touch), "\"text\"");
}

TEST(ChatWakes, AMessageOnThisMachineIsDecidedApartAndCutAtOneMebibyte) {
  struct Decided {
    std::string root, chat, file, bytes;
    bool here = false;
  };
  Chan<Decided> got(4);
  setWakeBy([got](const std::string& root, const std::string& chat, const std::string& file, const std::string& bytes,
                  bool here) mutable {
    got.send({root, chat, file, bytes, here});
  });
  std::string text(2 * 1024 * 1024, 'a');
  Request r = makeRequest("PUT", "/k/id/.chats/c1/1700000000000-m1.json",
                          R"({"role":"user","text":"@everyone )" + text + R"("})");
  wakes("/root", r, "c1/1700000000000-m1.json");
  auto left = r.readUpTo(4 << 20);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1024u * 1024u);
  EXPECT_EQ(r.contentLength, 1024 * 1024);
  EXPECT_EQ(left->substr(0, 30), R"({"role":"user","text":"aaaaaaa)");
  Decided d;
  ASSERT_EQ(got.recvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), d), Recv::value);
  const Decided* decided = &d;
  EXPECT_EQ(decided->root, "/root");
  EXPECT_EQ(decided->chat, "c1");
  EXPECT_EQ(decided->file, "1700000000000-m1.json");
  EXPECT_EQ(decided->bytes, *left);
  EXPECT_TRUE(decided->here);

  // Anything but a message write is left alone.
  Request meta = makeRequest("PUT", "/k/id/.chats/c1/chat.json", R"({"text":"@everyone x"})");
  wakes("/root", meta, "c1/chat.json");
  EXPECT_EQ(*meta.readUpTo(100), R"({"text":"@everyone x"})");
  EXPECT_EQ(got.recvUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), d), Recv::timeout);
  setWakeBy(nullptr);
}

}  // namespace
}  // namespace torvane
