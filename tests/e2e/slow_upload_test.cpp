// A body that comes one byte a second holds up nobody else in its place: the keeper commits other writes and the
// place can be renamed while it comes; the writes that the checks at the end refuse leave nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "e2e/served.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace torvane {
namespace {

using testing::Answer;
using testing::eventually;
using testing::fetch;
using testing::slurp;

// A request whose head goes at once and whose body follows a byte a second, on a connection of its own.
class Trickle {
 public:
  Trickle(int port, const std::string& method, const std::string& path, std::string body) : conn_(port) {
    sent_ = conn_.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n");
    thread_ = std::thread([this, body = std::move(body)] {
      for (char c : body) {
        if (!sent_ || stop_) return;
        sent_ = conn_.send(std::string(1, c));
        for (int i = 0; i < 20 && !stop_; i++) std::this_thread::sleep_for(50ms);
      }
      done_ = true;
    });
  }
  ~Trickle() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The whole body has been sent.
  bool done() const { return done_; }
  // The answer, once the whole body is in.
  Answer answer() {
    thread_.join();
    Answer a;
    if (sent_) conn_.read(a, false, 20000);
    return a;
  }

 private:
  testing::Conn conn_;
  std::thread thread_;
  std::atomic<bool> sent_{false}, stop_{false}, done_{false};
};

class SlowUpload : public testing::ServedSite {
 protected:
  void SetUp() override {
    Served::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("5c2e8f10-0000-4a3d-9e4f-0123456789ab"));
    start();
  }
};

TEST_F(SlowUpload, ABodyComingSlowlyHoldsUpNoCommitOfAnotherWrite) {
  struct Case {
    std::string name, method, path, body;
    std::string file, bytes;  // what is there once the slow request is answered
  };
  const std::vector<Case> cases = {
      {"a file's body", "PUT", "slow.txt", "fourteen bytes", "slow.txt", "fourteen bytes"},
      {"a move's destination", "MOVE", "old.txt", "docs/moved.txt", "docs/moved.txt", "old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fetch(port, "PUT", at("old.txt"), "", "old\n").status, 204);
    std::string quick = "quick-" + c.method + ".txt";
    Trickle slow(port, c.method, at(c.path), c.body);
    std::this_thread::sleep_for(1500ms);
    if (c.method == "PUT") {
      // The body is received into its temporary as it comes.
      EXPECT_EQ(testing::putTemporaries(site).size(), 1u);
    }

    Answer put = fetch(port, "PUT", at(quick), "", "quick\n");
    ASSERT_EQ(put.status, 204) << put.body;
    EXPECT_TRUE(eventually([&] { return committed(quick); }, 8s)) << gitAt(site, {"log", "--stat"}).first;
    EXPECT_FALSE(slow.done()) << "the slow body was all sent before the commit";

    Answer got = slow.answer();
    EXPECT_EQ(got.status, 204) << got.statusLine << got.body;
    EXPECT_EQ(slurp(site + "/" + c.file), c.bytes);
    EXPECT_TRUE(eventually([&] { return committed(c.file); }, 20s));
    EXPECT_EQ(testing::putTemporaries(site), std::vector<std::string>{});
  }
}

TEST_F(SlowUpload, APlaceIsRenamedWhileABodyComesAndTheBodyIsRefusedCleanly) {
  Trickle slow(port, "PUT", at("slow.txt"), "a body of twelve");
  ASSERT_TRUE(eventually([&] { return !testing::putTemporaries(site).empty(); }, 5s));

  auto asked = std::chrono::steady_clock::now();
  Answer moved = fetch(port, "MOVE", "/" + key + "/@ann/site", "", "renamed");
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(moved.status, 204) << moved.statusLine << moved.body;
  EXPECT_LT(took, 3s);
  std::string renamed = placeDir("ann", "renamed");
  EXPECT_TRUE(fs::exists(renamed + "/.git"));
  EXPECT_FALSE(slow.done()) << "the slow body was all sent before the rename";

  Answer got = slow.answer();
  EXPECT_EQ(got.status, 409) << got.statusLine << got.body;
  EXPECT_EQ(got.body, "slow.txt moved while it was sent: send it again\n");
  EXPECT_EQ(testing::putTemporaries(renamed), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(renamed + "/slow.txt"));
  // The old name is not made again by the late write.
  EXPECT_FALSE(fs::exists(site));
  // The place answers by its id at its new name.
  Answer again = fetch(port, "PUT", at("slow.txt"), "", "sent again");
  EXPECT_EQ(again.status, 204) << again.body;
  EXPECT_EQ(slurp(renamed + "/slow.txt"), "sent again");
}

TEST_F(SlowUpload, AWriteRefusedByItsChecksLeavesNoTemporary) {
  ASSERT_EQ(fetch(port, "PUT", at("a.txt"), "", "first\n").status, 204);
  auto tagOf = [&](const std::string& accept) { return fetch(port, "GET", at("a.txt"), accept).header("etag"); };
  // Each case's headers are made just before it, from the file as it is then.
  struct Case {
    std::string name;
    std::function<std::string()> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"a tag the file does not have", [] { return "If-Match: \"0123abcd\"\r\n"; }, 412},
      {"a weak tag", [&] { return "If-Match: W/" + tagOf("") + "\r\n"; }, 412},
      {"an unmodified-since before its last change",
       [] { return "If-Unmodified-Since: Mon, 01 Jan 1990 00:00:00 GMT\r\n"; }, 412},
      {"the tag a page read gave", [&] { return "If-Match: \"x\", " + tagOf("") + "\r\n"; }, 204},
      {"the tag a JSON read gave", [&] { return "If-Match: " + tagOf("Accept: application/json\r\n") + "\r\n"; }, 204},
      {"any file", [] { return "If-Match: *\r\n"; }, 204},
      {"an unmodified-since after its last change",
       [] { return "If-Unmodified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"; }, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = slurp(site + "/a.txt");
    std::string bytes = "written with " + c.name + "\n";
    Answer put = fetch(port, "PUT", at("a.txt"), c.headers(), bytes);
    EXPECT_EQ(put.status, c.status) << put.body;
    EXPECT_EQ(slurp(site + "/a.txt"), c.status == 204 ? bytes : before);
    EXPECT_EQ(testing::putTemporaries(site), std::vector<std::string>{});
  }

  // A file that is not there matches no tag, not even "*".
  Answer none = fetch(port, "PUT", at("none.txt"), "If-Match: *\r\n", "nothing to match");
  EXPECT_EQ(none.status, 412) << none.body;
  EXPECT_FALSE(fs::exists(site + "/none.txt"));

  // An agent's write over a file changed since its read.
  ASSERT_EQ(fetch(port, "GET", at("a.txt"), "Accept: application/json\r\nAgent: claude\r\n").status, 200);
  ASSERT_EQ(fetch(port, "PUT", at("a.txt"), "", "a person's words\n").status, 204);
  Answer stale = fetch(port, "PUT", at("a.txt"), "Agent: claude\r\n", "the agent's words\n");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(slurp(site + "/a.txt"), "a person's words\n");
  EXPECT_EQ(testing::putTemporaries(site), std::vector<std::string>{});
}

}  // namespace
}  // namespace torvane
