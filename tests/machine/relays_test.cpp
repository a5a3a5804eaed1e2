// The relays of the service's streams, run in the test process against a real cloud program: the bridge's count
// of holders, the place relay and presence streams it starts and stops, the agent's seat holding a share, and the
// wake of the agent by what the account's stream tells of new chat messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/hashes.h"
#include "live/seats.h"
#include "machine/agent_wake.h"
#include "machine/relays.h"
#include "machine_fixture.h"
#include "places/git_runner.h"
#include "support/http_client.h"
#include "support/sse_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::fetch;

class Relays : public testing::LocalServed {
 protected:
  void SetUp() override {
    LocalServed::SetUp();
    ASSERT_TRUE(running(0)) << "no relay is left from before";
  }
  void TearDown() override {
    setWakeWays({});
    LocalServed::TearDown();
  }
  std::unique_ptr<testing::SseClient> viewer(const std::string& session) {
    return std::make_unique<testing::SseClient>(local, here(".zull/here/" + session));
  }
  // Waits until the relays running settle at the count.
  bool running(int n) {
    return testing::eventually([&] { return relaysRunning() == n; }, 20s);
  }

  // The prompts the agent was woken with.
  struct Woken {
    std::mutex mu;
    std::vector<std::string> prompts;
    size_t count() {
      std::lock_guard lock(mu);
      return prompts.size();
    }
    std::vector<std::string> all() {
      std::lock_guard lock(mu);
      return prompts;
    }
  };
  // Wakes go into the list instead of running the agent; ann is the machine's person, and each chat's last word
  // was the agent's, so her message with no names wakes it.
  std::shared_ptr<Woken> wakeIntoList() {
    auto woken = std::make_shared<Woken>();
    WakeWays ways;
    ways.person = [] { return std::string("ann"); };
    ways.said = [](const std::string&, const std::string&) {
      ChatMessage m;
      m.id = "earlier";
      m.agent = "claude";
      return std::vector<ChatMessage>{m};
    };
    ways.run = [woken](const std::string&, const std::string&, const std::string& prompt) {
      std::lock_guard lock(woken->mu);
      woken->prompts.push_back(prompt);
    };
    setWakeWays(ways);
    return woken;
  }
  void makeChatOnCloud(const std::string& chat) {
    Answer a = fetch(port, "PUT", cloud(".chats/" + chat + "/chat.json"), "Authorization: token-ann\r\n",
                     R"({"name":"plans"})");
    ASSERT_LT(a.status, 300) << a.body;
  }
  // Ann's message in the chat of the place on the cloud, its file stamped with ts.
  void sayOnCloud(const std::string& chat, const std::string& name, int64_t ts, const std::string& text) {
    nlohmann::json m = {{"id", name}, {"author", "ann"}, {"role", "user"}, {"text", text}, {"ts", ts}};
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(ts));
    Answer a = fetch(port, "PUT", cloud(".chats/" + chat + "/" + stamp + "-" + name + ".json"),
                     "Authorization: token-ann\r\n", m.dump());
    ASSERT_LT(a.status, 300) << a.body;
  }
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(Relays, TwoViewersOpenOnePlaceRelayAndTwoPresenceStreams) {
  int before = 0;
  auto one = viewer("tab-1");
  auto two = viewer("tab-2");
  ASSERT_TRUE(one->ok() && two->ok());
  EXPECT_TRUE(running(before + 3)) << "one place relay and one presence stream for each viewer";
  EXPECT_EQ(bridgeHolders(siteID, "tab-1"), 1);
  EXPECT_EQ(bridgeHolders(siteID, "tab-2"), 1);

  one.reset();
  EXPECT_TRUE(running(before + 2)) << "the first to leave ends only its presence stream";
  EXPECT_EQ(bridgeHolders(siteID, "tab-1"), 0);
  EXPECT_EQ(bridgeHolders(siteID, "tab-2"), 1);
  two.reset();
  EXPECT_TRUE(running(before)) << "the last ends the place relay too";
  EXPECT_EQ(bridgeHolders(siteID, "tab-2"), 0);
}

TEST_F(Relays, TwoStreamsOfOneSessionShareItsPresenceStream) {
  int before = 0;
  auto release = bridgeAcquire(folder, siteID, "tab-1");
  auto again = bridgeAcquire(folder, siteID, "tab-1");
  EXPECT_EQ(bridgeHolders(siteID, "tab-1"), 2);
  EXPECT_TRUE(running(before + 2));
  release();
  release();  // a release given back twice counts once
  EXPECT_EQ(bridgeHolders(siteID, "tab-1"), 1);
  EXPECT_TRUE(running(before + 2)) << "the session still has a holder";
  again();
  EXPECT_TRUE(running(before));
  EXPECT_EQ(bridgeHolders(siteID, "tab-1"), 0);
}

TEST_F(Relays, AFolderOfNoRegisteredAccountOpensNoRelay) {
  std::string loose = dir.path() + "/loose";
  std::filesystem::create_directories(loose);
  testing::git(loose, {"init", "-q"});
  int before = 0;
  auto release = bridgeAcquire(loose, "0e1d2c3b-4a59-4687-9a5b-4c3d2e1f0a9b", "tab-1");
  EXPECT_EQ(bridgeHolders("0e1d2c3b-4a59-4687-9a5b-4c3d2e1f0a9b", "tab-1"), 0);
  usleep(200000);
  EXPECT_EQ(relaysRunning(), before);
  release();
}

TEST_F(Relays, TheAgentsSeatHoldsAShareWhileItSits) {
  Sitting seat = sit(folder, siteID, HereAt{});
  EXPECT_EQ(bridgeHolders(siteID, seat.session), 1);
  EXPECT_TRUE(testing::eventually(
      [&] {
        Answer rows = fetch(port, "GET", cloud(".zull/here"), "Authorization: token-ann\r\n");
        return rows.body.find(shortHash(seat.session, 6)) != std::string::npos;
      },
      20s))
      << "the seat shows on the cloud";
  seat.leave();
  EXPECT_EQ(bridgeHolders(siteID, seat.session), 0);
}

TEST_F(Relays, OnlyAChatMessageStampedAtOrAfterTheRelaysStartWakesTheAgent) {
  auto woken = wakeIntoList();
  testing::TestRelay relay("@ann", ann->root);
  ASSERT_TRUE(testing::eventually([] { return relayOpen("@ann"); }, 20s)) << "the account's stream is relayed";

  const std::string chat = "6f5e4d3c-2b1a-4098-8f7e-6d5c4b3a2918";
  int64_t now = nowMs();
  ASSERT_NO_FATAL_FAILURE(makeChatOnCloud(chat));
  sayOnCloud(chat, "old", now - 30000, "said before the relay began");
  sayOnCloud(chat, "new", now + 1000, "said since");
  EXPECT_TRUE(testing::eventually([&] { return woken->count() > 0; }, 20s));
  usleep(1000000);  // room for a wrong wake to come as well
  auto prompts = woken->all();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("said since"), std::string::npos) << prompts[0];
  EXPECT_TRUE(relay.stop()) << "the relay ends with its context";
  EXPECT_FALSE(relayOpen("@ann"));
}

TEST_F(Relays, AMessageSaidBeforeTheRelaysFirstConnectionWakesTheAgentOnce) {
  auto woken = wakeIntoList();
  const std::string chat = "3a4b5c6d-7e8f-4a9b-8c0d-1e2f3a4b5c6d";
  ASSERT_NO_FATAL_FAILURE(makeChatOnCloud(chat));
  // The service is out of reach as the relay begins, so its first connection comes a retry later.
  setenv("TORVANE_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(testing::freePort())).c_str(), 1);
  testing::TestRelay relay("@ann", ann->root);
  ASSERT_TRUE(running(1));
  int64_t now = nowMs();
  sayOnCloud(chat, "between", now + 1000, "said before the first connection");
  EXPECT_FALSE(relayOpen("@ann"));
  setenv("TORVANE_SERVICE_URL", service().c_str(), 1);
  ASSERT_TRUE(testing::eventually([] { return relayOpen("@ann"); }, 20s)) << "the account's stream is relayed";
  EXPECT_TRUE(testing::eventually([&] { return woken->count() > 0; }, 20s)) << "no event tells of it: it is read";
  // The chat's next message reads the chat again, and the first wakes nobody twice.
  sayOnCloud(chat, "after", now + 2000, "said once it was open");
  EXPECT_TRUE(testing::eventually([&] { return woken->count() > 1; }, 20s));
  usleep(1000000);  // room for a wrong wake to come as well
  auto prompts = woken->all();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].find("said before the first connection"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[1].find("said once it was open"), std::string::npos) << prompts[1];
  EXPECT_EQ(prompts[1].find("said before the first connection"), std::string::npos) << prompts[1];
  EXPECT_TRUE(relay.stop());
}

}  // namespace
}  // namespace torvane
