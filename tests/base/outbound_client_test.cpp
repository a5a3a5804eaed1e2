// The outbound client against servers on loopback: redirects come back as they are, limits hold, nothing is added
// to what is sent.
#include "base/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http/server.h"
#include "fakes/scoped_env.h"

namespace torvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Sets the URL and leaves the method as ClientRequest starts it; the error texts expected further
// down show that this is GET.
ClientRequest get(const std::string& url) {
  ClientRequest req;
  req.url = url;
  return req;
}

// server stays null and base empty until a test calls start(), so a test can also run with no
// server or bring its own socket.
class OutboundClient : public ::testing::Test {
 protected:
  void start(Handler h) {
    // Port 0 lets the kernel pick a free port, so base can only be built afterwards, from the port
    // really bound.
    auto got = HttpServer::listen("127.0.0.1:0", std::move(h));
    ASSERT_TRUE(got.ok()) << got.error().text();
    server = std::move(*got);
    server->serveInBackground();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    // The null check is for tests that do not call start().
    if (server) server->close();
  }
  std::unique_ptr<HttpServer> server;
  std::string base;
};

TEST_F(OutboundClient, ARedirectComesBackAsItIs) {
  // Counted by the handler, which runs in the background, and read by the test thread, hence
  // atomic. A redirect that was followed would land on /target and raise it above 0.
  std::atomic<int> targetHits{0};
  start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/target") {
      targetHits++;
      w.write("followed");
      return;
    }
    // Both forms of Location are tried: /away answers 302 with a relative one, /moved 301 and
    // /other 303 with an absolute one.
    w.header().set("Location", r.path == "/away" ? "/target" : base + "/target");
    w.writeHeader(r.path == "/moved" ? 301 : r.path == "/other" ? 303 : 302);
    w.write("go there");
  });
  testing::ScopedEnv env;
  // The default limits are checked next, so a value from the surrounding environment has to be
  // gone before relayClient() is called.
  env.unset("TORVANE_RELAY_TIMEOUT");
  HttpClient relay = relayClient();
  EXPECT_EQ(relay.limits().connect, milliseconds(10000));
  EXPECT_EQ(relay.limits().total, milliseconds(600000));
  // Four methods by three paths make twelve exchanges on one client, so following a redirect for a
  // single method or status would already show in targetHits.
  for (std::string method : {"GET", "POST", "PUT", "HEAD"}) {
    for (std::string path : {"/away", "/moved", "/other"}) {
      ClientRequest req;
      req.method = method;
      req.url = base + path;
      req.body = method == "GET" || method == "HEAD" ? "" : "payload";
      auto got = relay.ask(req);
      ASSERT_TRUE(got.ok()) << got.error().text();
      int want = path == "/moved" ? 301 : path == "/other" ? 303 : 302;
      EXPECT_EQ(got->status, want) << method << " " << path;
      EXPECT_FALSE(got->header.get("Location").empty());
      // An answer to HEAD has no body in HTTP, although the handler writes one for it too.
      EXPECT_EQ(got->body, method == "HEAD" ? "" : "go there");
    }
  }
  EXPECT_EQ(targetHits.load(), 0);
}

TEST_F(OutboundClient, SendsWhatItIsGivenAndNothingElse) {
  // The handler fills both before it writes its answer, so once ask() has succeeded they describe
  // the request just made. Each exchange overwrites them.
  std::string seen, body;
  start([&](ResponseWriter& w, Request& r) {
    // Takes up to 4 MiB, twice the largest body sent here. A failed read leaves "?", which matches
    // none of the expected bodies.
    body = r.readUpTo(4 << 20).value_or("?");
    // A header that was not sent leaves its place between the bars empty: "|||mine|0" means no
    // Content-Type, no Expect, X-Mine "mine" and Content-Length 0. The question mark is there even
    // without a query.
    seen = r.method + " " + r.escapedPath() + "?" + r.rawQuery + "|" + r.header.get("Content-Type") + "|" +
           r.header.get("Expect") + "|" + r.header.get("X-Mine") + "|" + r.header.get("Content-Length");
    w.header().set("X-Back", "yes");
    w.writeHeader(201);
    w.write("made");
  });
  HttpClient client;
  ClientRequest req;
  req.method = "POST";
  req.url = base + "/a%20b?x=1";
  req.header.set("X-Mine", "mine");
  // 2 << 20 is 2097152 bytes, large enough for libcurl to add Expect: 100-continue by itself
  // unless it is told not to.
  req.body = std::string(2 << 20, 'z');
  auto got = client.ask(req);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->statusLine, "201 Created");
  EXPECT_EQ(got->header.get("X-Back"), "yes");
  EXPECT_EQ(got->body, "made");
  // libcurl's own form type and its wait for 100 Continue are not sent.
  EXPECT_EQ(seen, "POST /a%20b?x=1|||mine|2097152");
  // Compared inside EXPECT_TRUE so that a mismatch prints a length and not two strings of 2 MiB.
  EXPECT_TRUE(body == req.body) << body.size();

  req.method = "PUT";
  req.body = "";
  got = client.ask(req);
  ASSERT_TRUE(got.ok());
  // An empty body still announces its length, as 0.
  EXPECT_EQ(seen, "PUT /a%20b?x=1|||mine|0");
  EXPECT_EQ(body, "");

  // A fresh request, so X-Mine is absent this time, and the caller's own Content-Type must arrive
  // unchanged.
  ClientRequest typed;
  typed.method = "POST";
  typed.url = base + "/j";
  typed.header.set("Content-Type", "application/json");
  typed.body = "{}";
  ASSERT_TRUE(client.ask(typed).ok());
  EXPECT_EQ(seen, "POST /j?|application/json|||2");
  EXPECT_EQ(body, "{}");

  // A streamed body goes out as it is read.
  ClientRequest streamed;
  streamed.method = "PUT";
  streamed.url = base + "/s";
  streamed.bodyReader = std::make_shared<StringBody>("streamed bytes");
  ASSERT_TRUE(client.ask(streamed).ok());
  // With a reader no Content-Length goes out: the last place is empty, where an empty string body
  // gave 0.
  EXPECT_EQ(seen, "PUT /s?||||");
  EXPECT_EQ(body, "streamed bytes");
}

TEST_F(OutboundClient, AnswersPastTheLimitAreCut) {
  start([&](ResponseWriter& w, Request& r) {
    w.header().set("Content-Length", "4000000");
    w.write(std::string(4000000, 'a'));
  });
  ClientLimits limits;
  // Of the 4000000 bytes announced, 1000 are kept. Passing the limit is no error: the answer is ok
  // and cut is set.
  limits.maxAnswer = 1000;
  auto got = HttpClient(limits).ask(get(base + "/"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->body, std::string(1000, 'a'));
  EXPECT_TRUE(got->cut);
}

TEST_F(OutboundClient, ASinkTakesTheHeadThenTheBody) {
  start([&](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(404);
    w.write("none here");
  });
  int status = 0;
  std::string body;
  ClientSink sink{[&](const ClientAnswer& a) {
                    status = a.status;
                    return Err();
                  },
                  [&](std::string_view piece) {
                    // Appends, since a body may arrive in more than one piece. What goes to the
                    // sink is not kept in the answer, whose body stays empty.
                    body += piece;
                    return Err();
                  }};
  auto got = HttpClient().ask(get(base + "/"), sink);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "none here");
  EXPECT_EQ(got->body, "");
  // An error from the head callback ends the exchange, and its text comes back without the method
  // and URL in front.
  ClientSink refusing{[&](const ClientAnswer&) { return Err(Error("not wanted")); }, nullptr};
  auto refused = HttpClient().ask(get(base + "/"), refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "not wanted");
}

TEST_F(OutboundClient, ASilentServerRunsOutOfTime) {
  std::atomic<bool> done{false};
  start([&](ResponseWriter& w, Request& r) {
    // Sleeps up to 100 * 50 ms = 5 s, longer than the 3 s allowed below, unless done ends the loop
    // early.
    for (int i = 0; i < 100 && !done; i++) std::this_thread::sleep_for(milliseconds(50));
    w.write("late");
  });
  testing::ScopedEnv env;
  // The value is in seconds and may be a fraction: 0.4 becomes 400 ms.
  env.set("TORVANE_RELAY_TIMEOUT", "0.4");
  HttpClient relay = relayClient();
  EXPECT_EQ(relay.limits().total, milliseconds(400));
  auto began = steady_clock::now();
  auto got = relay.ask(get(base + "/slow"));
  auto took = steady_clock::now() - began;
  done = true;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::deadline) << got.error().text();
  // rfind() from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(got.error().text().rfind("GET " + base + "/slow: ", 0), 0u) << got.error().text();
  // The lower bound shows that the client really waited, with 50 ms of slack for timers.
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, milliseconds(3000));
}

TEST_F(OutboundClient, AnExchangeThatFallsSilentIsDroppedOnlyWhenAQuietLimitIsSet) {
  std::atomic<bool> done{false};
  start([&](ResponseWriter& w, Request& r) {
    w.write("first words");
    // Flushed so that the silence falls in the middle of an answer already begun, not before its
    // head.
    w.flush();
    // Up to 60 * 50 ms = 3 s of silence, three times the quiet limit set below.
    for (int i = 0; i < 60 && !done; i++) std::this_thread::sleep_for(milliseconds(50));
    w.write(" and the rest");
  });
  ClientLimits quiet;
  quiet.quiet = std::chrono::seconds(1);
  auto dropped = HttpClient(quiet).ask(get(base + "/"));
  done = true;
  ASSERT_FALSE(dropped.ok()) << "silent past the limit";
  EXPECT_EQ(dropped.error().code(), ErrorCode::deadline) << dropped.error().text();

  // Reset so that the second handler keeps its full silence, which a client with default limits
  // must sit through.
  done = false;
  auto patient = HttpClient().ask(get(base + "/"));
  ASSERT_TRUE(patient.ok()) << patient.error().text();
  EXPECT_EQ(patient->body, "first words and the rest");
}

// A listener whose queue is full takes no more connections: the kernel lets the handshake hang.
TEST_F(OutboundClient, AConnectionThatNeverOpensRunsOutOfTime) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof a;
  // bind() was given port 0; the address is read back to learn which port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    // Non-blocking, so connect() returns at once even when its handshake hangs. Nothing here calls
    // accept(), so the queue, once full, stays full.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(milliseconds(100));
  testing::ScopedEnv env;
  env.set("TORVANE_RELAY_CONNECT_TIMEOUT", "0.3");
  HttpClient relay = relayClient();
  auto began = steady_clock::now();
  auto got = relay.ask(get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  auto took = steady_clock::now() - began;
  for (int c : fillers) close(c);
  close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::deadline) << got.error().text();
  // Far below the default connect limit of 10 s, so the 0.3 s from the environment must have been
  // used.
  EXPECT_LT(took, milliseconds(3000));
}

TEST_F(OutboundClient, OnlyHttpAndHttpsAndACancelledContext) {
  // The scheme is refused with no server started.
  auto got = HttpClient().ask(get("file:///etc/passwd"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "GET file:///etc/passwd: only http and https are asked");
  std::atomic<bool> done{false};
  start([&](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 100 && !done; i++) std::this_thread::sleep_for(milliseconds(50));
  });
  ClientRequest req = get(base + "/");
  req.ctx = Context::withCancel(Context());
  // The thread uses req by reference while ask() is running with it, so req must outlive the join.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    req.ctx.cancel();
  });
  auto began = steady_clock::now();
  got = HttpClient().ask(req);
  // Joined before the next ASSERT can return: destroying a thread that is still joinable ends the
  // whole program.
  canceller.join();
  done = true;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), ErrorCode::cancelled) << got.error().text();
  EXPECT_LT(steady_clock::now() - began, milliseconds(3000));
}

}  // namespace
}  // namespace torvane
