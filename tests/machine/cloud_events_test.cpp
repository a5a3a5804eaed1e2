// Following a stream of the service: which lines become events, the reconnection after the stream ends, and the
// replay asked for after the last event seen. The service is a test server that plays the stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "fakes/scoped_env.h"
#include "keeper/local_accounts.h"
#include "keeper/machine.h"
#include "machine/relays.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tables.h"
#include "support/wait.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

struct Played {
  std::mutex mu;
  std::vector<std::string> asked;  // the Last-Event-ID of each stream asked for ("" for none)
};

class CloudEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::startTables(tmp.path() + "/repos"));
    auto played = played_;
    auto s = HttpServer::listen("127.0.0.1:0", [played](ResponseWriter& w, Request& r) {
      if (r.method == "POST" && r.path == "/open") {
        w.write("/k/@ann");
        return;
      }
      if (r.path != "/k/@ann/" || r.header.get("Accept") != "text/event-stream") return httpError(w, "no", 404);
      size_t n;
      {
        std::lock_guard lock(played->mu);
        played->asked.push_back(r.header.get("Last-Event-ID"));
        n = played->asked.size();
      }
      w.header().set("Content-Type", "text/event-stream");
      if (n == 1) {
        w.write(
            "data: {\"type\":\"connected\",\"seq\":3}\n\n"
            ":hb\n\n"
            "data: not json\n\n"
            "data: {\"no\":\"type\"}\n\n"
            "event: chat\n"
            "data: {\"chat\":\"c1\",\"seq\":7,\"type\":\"chat\"}\r\n\r\n"
            "data: {\"type\":\"presence\",\"users\":[]}\n\n");
        w.flush();
        // A line past 1 MiB ends the reading; what follows it on this stream is never heard.
        w.write("data: {\"type\":\"rename\",\"name\":\"" + std::string(1100 * 1024, 'x') + "\"}\n\n");
        w.write("data: {\"type\":\"waits\"}\n\n");
        w.flush();
        return;
      }
      w.write("data: {\"type\":\"connected\",\"seq\":7}\n\ndata: {\"type\":\"work\",\"seq\":0}\n\n");
      w.flush();
      r.ctx.done().waitUntil(Clock::now() + 30s);
    });
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
    server->serveInBackground();
    env.set("TORVANE_SERVICE_URL", "http://127.0.0.1:" + std::to_string(server->port()));
    std::filesystem::create_directories(tmp.path() + "/ann");
    account = std::filesystem::canonical(tmp.path() + "/ann").string();
    // A token of its own, so no base another test remembered stands in for this service's.
    registerLocalAccount(account, "ann", "token-of-the-events-test");
    signIn("token-of-the-events-test");
  }
  void TearDown() override {
    signIn("");
    dropLocalAccount(account);
    if (server) server->close();
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::shared_ptr<Played> played_ = std::make_shared<Played>();
  std::unique_ptr<HttpServer> server;
  std::string account;
};

TEST_F(CloudEvents, TypedJSONLinesAreEventsAndTheStreamComesBackAskingAfterTheLastSeen) {
  struct Heard {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    int opens = 0;
  };
  auto heard = std::make_shared<Heard>();
  Context ctx = Context::withCancel(Context::background());
  Signal ended;
  std::string folder = account;
  go([=] {
    cloudEvents(
        ctx, folder, "",
        [heard] {
          std::lock_guard lock(heard->mu);
          heard->opens++;
        },
        [heard](const std::string& type, const std::string& json) {
          std::lock_guard lock(heard->mu);
          heard->events.emplace_back(type, json);
        });
    ended.close();
  });
  auto count = [&] {
    std::lock_guard lock(heard->mu);
    return heard->events.size();
  };
  // The second stream comes 5 s after the first ended.
  ASSERT_TRUE(testing::eventually([&] { return count() >= 5; }, 20s));
  ctx.cancel();
  EXPECT_TRUE(ended.waitUntil(Clock::now() + 10s)) << "the following ends with its context";

  std::lock_guard lock(heard->mu);
  std::vector<std::pair<std::string, std::string>> want = {
      {"connected", R"({"type":"connected","seq":3})"},
      {"chat", R"({"chat":"c1","seq":7,"type":"chat"})"},
      {"presence", R"({"type":"presence","users":[]})"},
      {"connected", R"({"type":"connected","seq":7})"},
      {"work", R"({"type":"work","seq":0})"},
  };
  EXPECT_EQ(heard->events, want);
  EXPECT_EQ(heard->opens, 2);
  std::lock_guard played(played_->mu);
  ASSERT_GE(played_->asked.size(), 2u);
  EXPECT_EQ(played_->asked[0], "") << "a first stream asks for no replay";
  EXPECT_EQ(played_->asked[1], "7") << "the next asks for what came after the last logged event";
}

}  // namespace
}  // namespace torvane
