// The hand's machine endpoints: asks handed to the app page over its stream and answered back to the caller, the
// page in front chosen, the site in front through the window's hook, and the pictures kept in a small private
// folder.
#include "machine/hand.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/text/base64.h"
#include "fakes/scoped_env.h"
#include "keeper/window_hooks.h"
#include "machine/machine_server.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sse_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string jpegURL(const std::string& bytes) { return "data:image/jpeg;base64," + base64Encode(bytes); }

class LookFile : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TMPDIR", tmp.path()); }
  std::string folder() const { return tmp.path() + "/zull-looks"; }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(LookFile, APictureLandsPrivateUnderTheTimeAndTheAsk) {
  EXPECT_EQ(lookFolder(), folder());
  std::string path = lookFile("0123abcd-9999-4000-8000-000000000000", jpegURL("\xff\xd8 a picture"));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(folder() + "/", 0), 0u) << path;
  EXPECT_TRUE(std::regex_match(path.substr(folder().size() + 1), std::regex(R"(\d{8}-\d{6}-0123abcd\.jpg)"))) << path;
  EXPECT_EQ(slurp(path), "\xff\xd8 a picture");
  EXPECT_EQ(testing::modeOf(path), 0600u);
  EXPECT_EQ(testing::modeOf(folder()), 0700u);
}

TEST_F(LookFile, NoPictureWithoutBase64) {
  for (std::string url : {"", "data:image/jpeg,rawbytes", "data:image/jpeg;base64,***", "just words"})
    EXPECT_EQ(lookFile("0123abcd", url), "") << url;
  EXPECT_TRUE(entries(folder()).empty());
}

TEST_F(LookFile, TheFolderKeepsTheNewestTwentyAndTheOneWritten) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  for (int i = 10; i < 35; i++) spit(folder() + "/0000-old-" + std::to_string(i) + ".jpg", "old");
  std::string path = lookFile("0123abcd", jpegURL("new"));
  ASSERT_FALSE(path.empty());
  std::vector<std::string> kept = entries(folder());
  ASSERT_EQ(kept.size(), 21u);
  EXPECT_EQ(kept.front(), "0000-old-15.jpg") << "the first ones by name went";
  EXPECT_EQ(kept[19], "0000-old-34.jpg");
  EXPECT_EQ(folder() + "/" + kept.back(), path);
}

TEST_F(LookFile, AFolderOfSomeoneElseTakesNoPicture) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to be made";
  ASSERT_EQ(::mkdir(folder().c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(lookFile("0123abcd", jpegURL("secret")), "");
  EXPECT_TRUE(entries(folder()).empty());
}

// The machine's route table on a listener of the test's own; no window in this process.
class Hand : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TMPDIR", tmp.path());
    port = testing::freePort();
    auto listened = HttpServer::listen("127.0.0.1:" + std::to_string(port),
                                       [](ResponseWriter& w, Request& r) { machineRoutes().serve(w, r); });
    ASSERT_TRUE(listened.ok());
    server = std::move(*listened);
    server->serveInBackground();
  }
  void TearDown() override {
    setWindowHooks({});
    if (server) server->close();
    // Streams this test left open are gone before the next one looks.
    EXPECT_TRUE(
        testing::eventually([] { return handPages().empty() && handStreams() == 0; }, std::chrono::seconds(10)));
  }
  Answer ask(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& headers = "") {
    return testing::fetch(port, method, path, headers, body);
  }
  // POST /hand on a task of its own, for a caller that waits for the page.
  std::future<Answer> handLater(const std::string& line) {
    return std::async(std::launch::async, [this, line] { return ask("POST", "/hand", line); });
  }
  std::unique_ptr<testing::SseClient> reach(const std::string& name) {
    auto s = std::make_unique<testing::SseClient>(port, "/hand?w=" + name);
    EXPECT_EQ(s->status(), 200);
    EXPECT_EQ(s->next(), ": here");
    EXPECT_TRUE(testing::eventually([&] {
      auto pages = handPages();
      return std::find(pages.begin(), pages.end(), name) != pages.end();
    }));
    return s;
  }
  // A caller of its own connection asks "look"; the id of the ask as the page gets it.
  std::string lookFrom(testing::Conn& caller, testing::SseClient& page) {
    EXPECT_TRUE(caller.send("POST /hand HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nlook"));
    return nextAsk(page).first;
  }
  // The next ask on the stream: its id and line.
  std::pair<std::string, std::string> nextAsk(testing::SseClient& s) {
    auto j = nlohmann::json::parse(s.next(10000), nullptr, false);
    if (!j.is_object()) return {"", ""};
    return {j.value("id", ""), j.value("line", "")};
  }
  TempDir tmp;
  ScopedEnv env;
  int port = 0;
  std::unique_ptr<HttpServer> server;
};

TEST_F(Hand, WithoutAPageOrASiteThereIsNoHand) {
  struct Case {
    std::string method, path, body, headers;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/hand", "look", "", 409, "no zull window is open to take a hand\n"},
      {"GET", "/hand/site", "", "", 204, ""},
      {"GET", "/hand", "", "", 400, "bad request\n"},
      {"POST", "/hand/0123abcd-0000-4000-8000-000000000000", "{\"text\":\"hi\"}", "", 404, "404 page not found\n"},
      {"POST", "/hand", std::string(64 * 1024 + 1, 'x'), "", 400, "bad request\n"},
      {"POST", "/hand", "look", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
  };
  for (const auto& c : cases) {
    Answer a = ask(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
  }
}

TEST_F(Hand, TheFilmNeedsAWindow) {
  for (const char* line : {"film", " FILM\n", "Film"}) {
    Answer a = ask("POST", "/hand", line);
    EXPECT_EQ(a.status, 200) << line;
    EXPECT_EQ(a.body, "no zull window is open\n") << line;
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Hand, AnAskGoesToThePageAndItsAnswerBackWithThePicture) {
  auto page = reach("app");
  auto caller = handLater("  press 3 \n");
  auto [id, line] = nextAsk(*page);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(line, "press 3");
  nlohmann::json answer = {{"text", "  pressed 3 \"send\"\n"}, {"image", jpegURL("\xff\xd8 the window")}};
  EXPECT_EQ(ask("POST", "/hand/" + id, answer.dump()).status, 204);
  Answer got = caller.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
  std::string lead = "the window as it looks: " + tmp.path() + "/zull-looks/";
  ASSERT_EQ(got.body.rfind(lead, 0), 0u) << got.body;
  size_t nl = got.body.find('\n');
  EXPECT_EQ(slurp(got.body.substr(24, nl - 24)), "\xff\xd8 the window");
  EXPECT_EQ(got.body.substr(nl + 1), "pressed 3 \"send\"\n");
  // The ask is over: a late answer finds nobody.
  EXPECT_EQ(ask("POST", "/hand/" + id, answer.dump()).status, 404);

  // Words alone, and an answer that is no record, are still words for the caller.
  auto plain = handLater("look");
  std::string second = nextAsk(*page).first;
  EXPECT_EQ(ask("POST", "/hand/" + second, "{\"text\":\"nothing here can be pressed\"}").status, 204);
  EXPECT_EQ(plain.get().body, "nothing here can be pressed\n");
}

TEST_F(Hand, TheAskGoesToThePageInFrontThenToAnother) {
  auto a = reach("a");
  auto b = reach("b");
  EXPECT_EQ(ask("POST", "/hand/front", "  b\n").status, 204);
  auto first = handLater("look");
  auto [id, line] = nextAsk(*b);
  ASSERT_FALSE(id.empty()) << "the page in front takes it";
  EXPECT_EQ(ask("POST", "/hand/" + id, "{\"text\":\"from b\"}").status, 204);
  EXPECT_EQ(first.get().body, "from b\n");

  b->close();
  ASSERT_TRUE(testing::eventually([] { return handPages() == std::vector<std::string>{"a"}; }));
  auto second = handLater("look");
  auto [id2, line2] = nextAsk(*a);
  ASSERT_FALSE(id2.empty()) << "with the front page gone, the other one takes it";
  EXPECT_EQ(ask("POST", "/hand/" + id2, "{\"text\":\"from a\"}").status, 204);
  EXPECT_EQ(second.get().body, "from a\n");
}

TEST_F(Hand, ANewerStreamOfANameKeepsItsPlaceWhenTheOlderEnds) {
  auto older = reach("app");
  auto newer = std::make_unique<testing::SseClient>(port, "/hand?w=app");
  ASSERT_EQ(newer->next(), ": here");
  EXPECT_EQ(ask("POST", "/hand/front", "app").status, 204);
  ASSERT_EQ(handStreams(), 2);
  older->close();
  ASSERT_TRUE(testing::eventually([] { return handStreams() == 1; })) << "the older stream's answer ended";
  ASSERT_EQ(handPages(), std::vector<std::string>{"app"});
  auto caller = handLater("look");
  auto [id, line] = nextAsk(*newer);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ask("POST", "/hand/" + id, "{\"text\":\"newer\"}").status, 204);
  EXPECT_EQ(caller.get().body, "newer\n");
}

TEST_F(Hand, AnAskNobodyAnswersEndsAndLeavesNoWaiter) {
  auto page = reach("app");
  testing::Conn caller(port);
  std::string id = lookFrom(caller, *page);
  ASSERT_FALSE(id.empty());
  Answer late;
  ASSERT_TRUE(caller.read(late, false, 60000));
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "the window didn't answer\n");
  EXPECT_EQ(ask("POST", "/hand/" + id, "{\"text\":\"too late\"}").status, 404);
}

TEST_F(Hand, ACallerThatWentAwayLeavesNoWaiter) {
  auto page = reach("app");
  testing::Conn gone(port);
  std::string id = lookFrom(gone, *page);
  ASSERT_FALSE(id.empty());
  gone.close();
  // Once the server has seen the caller go, the ask is no longer waited for.
  EXPECT_TRUE(
      testing::eventually([&] { return ask("POST", "/hand/" + id, "{}").status == 404; }, std::chrono::seconds(10)));
}

TEST_F(Hand, ASiteInFrontRunsTheLineItself) {
  auto seen = std::make_shared<std::vector<std::string>>();
  WindowHooks hooks;
  hooks.hand = [seen](const std::string& line) -> std::optional<std::string> {
    seen->push_back(line);
    if (line == "links") return std::string("{\"text\":\"what it leads to:\\nhome  https://a.example/\"}");
    return std::string("{\"text\":\" pressed 3 \",\"image\":\"\"}");
  };
  setWindowHooks(hooks);
  Answer a = ask("POST", "/hand", "press 3");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "pressed 3\n") << "no app page was needed";
  Answer site = ask("GET", "/hand/site");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.header("content-type"), "application/json");
  EXPECT_EQ(site.body, "{\"text\":\"what it leads to:\\nhome  https://a.example/\"}");
  EXPECT_EQ(*seen, (std::vector<std::string>{"press 3", "links"}));
}

}  // namespace
}  // namespace torvane
