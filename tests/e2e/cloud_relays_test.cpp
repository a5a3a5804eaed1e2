// The cloud's life carried onto the machine: `torvane window` beside a cloud `torvane`, ann's place "site" checked
// out in her account folder and another clone of it pushing over HTTP. While the app watches the checkout its cloud
// stream is relayed: pushes pull it in, presence comes through, and each viewer shows on the cloud.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/hashes.h"
#include "e2e/window_fixture.h"
#include "support/files.h"
#include "support/git.h"
#include "support/http_client.h"
#include "support/sse_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::fetch;
using testing::git;
using testing::slurp;
using testing::spit;

class CloudRelays : public testing::WindowServed {
 protected:
  void SetUp() override {
    WindowServed::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("7d3b2a19-6c4e-4f5a-9b8c-2d1e0f3a4b5c"));
    spit(site + "/a.md", "hello\n");
    testing::commitAll(site, "first");
    start();
    prepareMachine();
    std::string withToken = "http://ann:token-ann@127.0.0.1:" + std::to_string(port) + "/ann/site.git";
    checkout = home + "/Torvane/ann/site";
    git(dir.path(), {"clone", "-q", withToken, checkout});
    git(checkout, {"remote", "rename", "origin", "torvane"});
    git(checkout, {"remote", "set-url", "torvane", service() + "/ann/site.git"});
    git(checkout, {"config", "torvane.id", siteID});
    // The machine's git signs in as the credential helper will, and commits as its user.
    spit(home + "/.gitconfig", "[http \"" + service() +
                                   "/\"]\n\textraHeader = Authorization: token-ann\n"
                                   "[user]\n\tname = Ann\n\temail = ann@mail.example.org\n");
    other = dir.path() + "/other";
    git(dir.path(), {"clone", "-q", withToken, other});
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_EQ(asThePage("GET", "/.me").status, 200) << "the page's sign-in";
    ASSERT_TRUE(testing::eventually([&] { return asThePage("GET", local("a.md")).body == "hello\n"; }, 20s))
        << "the account folder is registered and serves its checkout";
  }

  std::string service() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string local(const std::string& rest) { return "/~/@ann/site/" + rest; }
  // A viewer of the checkout on the machine, as the app's tab with that session opens it.
  std::unique_ptr<testing::SseClient> viewer(const std::string& session) {
    return std::make_unique<testing::SseClient>(windowPort, local(".zull/here/" + session),
                                                "Cookie: zull=token-ann\r\nSec-Fetch-Site: same-origin\r\n");
  }
  // The row ids the cloud lists as present in the place.
  std::vector<std::string> presentOnTheCloud() {
    Answer a = fetch(port, "GET", at(".zull/here"), "Authorization: token-ann\r\n");
    std::vector<std::string> ids;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_array())
      for (const auto& r : j) ids.push_back(r.value("id", ""));
    return ids;
  }
  bool shownOnTheCloud(const std::string& session) {
    auto ids = presentOnTheCloud();
    return std::find(ids.begin(), ids.end(), shortHash(session, 6)) != ids.end();
  }
  // The other clone commits the file and pushes it to the cloud; the new head.
  std::string pushFromOther(const std::string& path, const std::string& text) {
    spit(other + "/" + path, text);
    std::string head = testing::commitAll(other, "from the other clone");
    git(other, {"push", "-q", "origin", "HEAD"});
    return head;
  }
  std::string headOf(const std::string& folder, const std::string& ref = "HEAD") {
    return gitAt(folder, {"rev-parse", "--verify", "-q", ref}).first;
  }
  // The decoded records a stream gives until the time is up.
  std::vector<nlohmann::json> recordsWithin(testing::SseClient& s, std::chrono::milliseconds within) {
    std::vector<nlohmann::json> out;
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until && !s.ended()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::string rec = s.next(int(std::max<int64_t>(1, left.count())));
      if (rec.empty() || rec[0] != '{') continue;
      auto j = nlohmann::json::parse(rec, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  // Until the viewer hears its own record back from the cloud, it sets it again: a presence logged on the machine
  // came through the place's relay.
  bool relayIsOpen(testing::SseClient& tab, const std::string& session) {
    auto relayed = [](const nlohmann::json& j) { return j.value("type", "") == "presence" && j.contains("seq"); };
    for (int i = 0; i < 20; i++) {
      asThePage("PUT", local(".zull/here/" + session), "Content-Type: application/json\r\n",
                R"({"at":"a.md","hover":")" + std::to_string(i) + R"("})");
      if (awaitRecord(tab, relayed, 1s)) return true;
    }
    return false;
  }

  std::string checkout, other;
};

TEST_F(CloudRelays, APushOnTheCloudFastForwardsAWatchedCleanCheckout) {
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  ASSERT_TRUE(relayIsOpen(*tab, "tab-1"));
  for (const std::string text : {"hello\nfrom the other clone\n", "hello\nand once more\n"}) {
    std::string head = pushFromOther("a.md", text);
    EXPECT_TRUE(testing::eventually([&] { return headOf(checkout) == head; }, 20s)) << "the checkout moved forward";
    EXPECT_EQ(slurp(checkout + "/a.md"), text);
    EXPECT_EQ(gitAt(checkout, {"status", "--porcelain"}).first, "") << "a fast-forward, nothing left over";
  }
}

TEST_F(CloudRelays, ADirtyCheckoutIsOnlyFetched) {
  std::string was = headOf(checkout);
  // Another program's edit: the keeper never commits it.
  spit(checkout + "/a.md", "hello\nmy own edit\n");
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  std::string head = pushFromOther("b.md", "theirs\n");
  EXPECT_TRUE(testing::eventually([&] { return headOf(checkout, "refs/remotes/torvane/main") == head; }, 20s))
      << "the cloud's commit is fetched";
  EXPECT_EQ(headOf(checkout), was) << "the checked-out branch stays";
  EXPECT_EQ(slurp(checkout + "/a.md"), "hello\nmy own edit\n");
  EXPECT_FALSE(std::filesystem::exists(checkout + "/b.md"));
}

TEST_F(CloudRelays, ALocalEditIsCommittedAndPushed) {
  Answer put = asThePage("PUT", local("c.md"), "", "made here\n");
  ASSERT_LT(put.status, 300) << put.body;
  EXPECT_TRUE(testing::eventually(
      [&] {
        return gitAt(site, {"show", "HEAD:c.md"}).first == "made here";
      },
      30s))
      << "the cloud has the machine's commit";
  EXPECT_EQ(headOf(site), headOf(checkout));
}

TEST_F(CloudRelays, AClashLeavesBothSidesAsTheyWereAndSaysSoInTheLog) {
  // Nobody watches the checkout, so the cloud's commit is not taken in before the local one is made.
  std::string theirs = pushFromOther("a.md", "theirs\n");
  Answer put = asThePage("PUT", local("a.md"), "", "mine\n");
  ASSERT_LT(put.status, 300) << put.body;
  std::string log = home + "/.cache/zull/window.log";
  EXPECT_TRUE(testing::eventually([&] { return slurp(log).find("don't combine") != std::string::npos; }, 30s))
      << slurp(log);
  EXPECT_EQ(headOf(site), theirs) << "the cloud keeps its own";
  EXPECT_EQ(gitAt(site, {"show", "HEAD:a.md"}).first, "theirs");
  EXPECT_EQ(gitAt(checkout, {"show", "HEAD:a.md"}).first, "mine") << "the machine keeps its commit";
  EXPECT_EQ(slurp(checkout + "/a.md"), "mine\n");
  EXPECT_EQ(gitAt(checkout, {"status", "--porcelain"}).first, "");
}

TEST_F(CloudRelays, PresenceIsRelayedAndPushesAreNot) {
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  ASSERT_TRUE(relayIsOpen(*tab, "tab-1"));
  // Someone looks at the place on the cloud: the machine's viewer hears of it through the relay.
  testing::SseClient there(port, at(".zull/here/cloud-tab"), "Authorization: token-ann\r\n");
  ASSERT_TRUE(there.ok());
  std::string them = shortHash("cloud-tab", 6), me = shortHash("tab-1", 6);
  auto both = [&](const nlohmann::json& j) {
    if (j.value("type", "") != "presence" || !j.contains("users")) return false;
    bool a = false, b = false;
    for (const auto& u : j["users"]) {
      a = a || u.value("id", "") == them;
      b = b || u.value("id", "") == me;
    }
    return a && b;
  };
  std::vector<nlohmann::json> seen;
  EXPECT_TRUE(awaitRecord(*tab, both, 20s, &seen)) << "the cloud's presence, both viewers in it";

  std::string head = pushFromOther("a.md", "hello\nagain\n");
  EXPECT_TRUE(testing::eventually([&] { return headOf(checkout) == head; }, 20s));
  for (const auto& j : recordsWithin(*tab, 2000ms)) seen.push_back(j);
  for (const auto& j : seen) EXPECT_NE(j.value("type", ""), "push") << j.dump();
}

TEST_F(CloudRelays, EachViewerShowsOnTheCloudUntilItLeaves) {
  auto one = viewer("tab-1");
  auto two = viewer("tab-2");
  ASSERT_TRUE(one->ok() && two->ok());
  EXPECT_TRUE(testing::eventually([&] { return shownOnTheCloud("tab-1") && shownOnTheCloud("tab-2"); }, 20s));
  one.reset();
  EXPECT_TRUE(testing::eventually([&] { return !shownOnTheCloud("tab-1"); }, 20s)) << "the first one left";
  EXPECT_TRUE(shownOnTheCloud("tab-2")) << "the second one stays";
  two.reset();
  EXPECT_TRUE(testing::eventually([&] { return presentOnTheCloud().empty(); }, 20s));
}

TEST_F(CloudRelays, AfterTheCloudRestartsTheRelayComesBackWithOneChatNotice) {
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  ASSERT_TRUE(relayIsOpen(*tab, "tab-1"));
  restart();
  auto bare = [](const nlohmann::json& j) { return j.value("type", "") == "chat" && !j.contains("chat"); };
  ASSERT_TRUE(awaitRecord(*tab, bare, 30s)) << "the relay reconnected and told the readers to read their chats";
  int more = 0;
  for (const auto& j : recordsWithin(*tab, 7000ms)) more += bare(j);
  EXPECT_EQ(more, 0) << "one notice for one reconnection";
  EXPECT_TRUE(testing::eventually([&] { return shownOnTheCloud("tab-1"); }, 20s)) << "the viewer shows again";
}

TEST_F(CloudRelays, KilledBetweenAPullsFetchAndItsMergeLeavesASoundCheckoutThatTheNextPassFastForwards) {
  stopWindow();
  std::string was = headOf(checkout);
  const std::string text = "hello\nwhile the machine was away\n";
  std::string head = pushFromOther("a.md", text);
  extraWindowEnv["TORVANE_TEST_PAUSE"] = "pull";
  ASSERT_NO_FATAL_FAILURE(startWindow());
  ASSERT_EQ(asThePage("GET", "/.me").status, 200);
  ASSERT_TRUE(testing::eventually([&] { return asThePage("GET", local("a.md")).status == 200; }, 20s));
  // The watched place's relay pulls as it opens.
  auto tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  ASSERT_TRUE(testing::eventually([&] { return windowLog().find("test pause: pull at ") != std::string::npos; }, 30s))
      << windowLog();
  tab.reset();
  killWindow();
  EXPECT_EQ(headOf(checkout, "refs/remotes/torvane/main"), head) << "stopped after the fetch";
  EXPECT_EQ(headOf(checkout), was) << "and before the merge";
  EXPECT_TRUE(gitAt(checkout, {"fsck", "--no-progress"}).second);
  EXPECT_FALSE(std::filesystem::exists(checkout + "/.git/index.lock"));
  EXPECT_EQ(gitAt(checkout, {"status", "--porcelain"}).first, "");

  extraWindowEnv.erase("TORVANE_TEST_PAUSE");
  ASSERT_NO_FATAL_FAILURE(startWindow());
  ASSERT_EQ(asThePage("GET", "/.me").status, 200);
  ASSERT_TRUE(testing::eventually([&] { return asThePage("GET", local("a.md")).status == 200; }, 20s));
  tab = viewer("tab-1");
  ASSERT_TRUE(tab->ok());
  EXPECT_TRUE(testing::eventually([&] { return headOf(checkout) == head; }, 20s)) << windowLog();
  EXPECT_EQ(slurp(checkout + "/a.md"), text);
  EXPECT_EQ(gitAt(checkout, {"status", "--porcelain"}).first, "");
  EXPECT_TRUE(gitAt(checkout, {"fsck", "--no-progress"}).second);
}

// The agent command line is the fake one, found on the window's PATH; it keeps what each start read beside it.
class CloudRelaysWithAgent : public CloudRelays {
 protected:
  void SetUp() override {
    bin = dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::string(TORVANE_SOURCE_DIR) + "/tests/fakes/claude", bin + "/claude");
    extraWindowEnv["PATH"] = bin + ":/usr/bin:/bin";
    CloudRelays::SetUp();
  }
  std::string bin;
};

TEST_F(CloudRelaysWithAgent, AMessageWrittenOnTheCloudWakesTheAgentOnlyWhenStampedSinceTheRelayBegan) {
  const std::string chat = "2b7c9d1e-3f4a-4b5c-8d6e-7f8091a2b3c4";
  auto say = [&](const std::string& id, int64_t ts, const std::string& text) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(ts));
    nlohmann::json m = {{"id", id}, {"role", "user"}, {"text", text}, {"ts", ts}};
    Answer a = fetch(port, "PUT", at(".chats/" + chat + "/" + stamp + "-" + id + ".json"),
                     "Authorization: token-ann\r\n", m.dump());
    ASSERT_LT(a.status, 300) << a.body;
  };
  // The account's relay began when the page signed in, a moment ago.
  ASSERT_TRUE(chatRelayed(chat)) << "the account's relay is open";
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  say("old", now - 60000, "@claude said before the relay began");
  say("new", now, "@claude said since");
  std::string stdinFile = bin + "/stdin.jsonl";
  ASSERT_TRUE(testing::eventually([&] { return slurp(stdinFile).find("said since") != std::string::npos; }, 30s))
      << "the agent ran for the new message; " << slurp(home + "/.cache/zull/window.log");
  usleep(1000000);
  EXPECT_EQ(slurp(stdinFile).find("said before"), std::string::npos) << slurp(stdinFile);
  auto run = nlohmann::json::parse(slurp(bin + "/runs.jsonl").substr(0, slurp(bin + "/runs.jsonl").find('\n')));
  EXPECT_EQ(run.value("cwd", ""), std::filesystem::canonical(checkout).string()) << "it works in the checkout";
}

}  // namespace
}  // namespace torvane
