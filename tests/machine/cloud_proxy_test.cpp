// The machine's reverse proxy against a service of the test's own that tells what reached it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/http/server.h"
#include "keeper/machine.h"
#include "machine/cloud_proxy.h"
#include "machine/machine_server.h"
#include "support/http_client.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

const std::string kSandbox = "sandbox allow-scripts allow-forms allow-popups allow-downloads";

TEST(FixAnswer, DropsCrossOriginFieldsAndWidensOnlyTheFramedSandbox) {
  struct Case {
    std::string csp;
    bool framed;
    std::string want;
  } cases[] = {
      {kSandbox, true, kSandbox + " allow-same-origin"},
      {kSandbox, false, kSandbox},
      {kSandbox + " allow-modals", true, kSandbox + " allow-modals"},
      {"default-src 'self'", true, "default-src 'self'"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    Headers h;
    h.add("Access-Control-Allow-Origin", "*");
    h.add("access-control-expose-headers", "ETag");
    h.add("Access-Control-Allow-Methods", "GET");
    h.add("ETag", "\"x\"");
    h.add("X-Access-Control-Kept", "1");
    // The row with an empty policy sends no such field at all, and its expected "" shows that none
    // is made up for a framed page.
    if (!c.csp.empty()) h.set("Content-Security-Policy", c.csp);
    fixAnswer(h, c.framed);
    // "Access-Control-" is 15 characters long, so this compares just the start of each name and
    // ignores case. X-Access-Control-Kept has the words further in and must stay.
    for (const auto& [name, value] : h) EXPECT_FALSE(equalFold(name.substr(0, 15), "Access-Control-")) << name;
    EXPECT_EQ(h.get("ETag"), "\"x\"");
    EXPECT_EQ(h.get("X-Access-Control-Kept"), "1");
    EXPECT_EQ(h.get("Content-Security-Policy"), c.want) << c.csp;
  }
}

// The service stands in as a server that answers with what it was sent.
class ProxyRoad : public ::testing::Test {
 protected:
  // Sets up two servers, the service first and then the machine, which finds it through
  // TORVANE_SERVICE_URL. Requests go to mport, and what the service writes back shows what the
  // proxy passed on.
  void SetUp() override {
    sport = testing::freePort();
    auto s = HttpServer::listen("127.0.0.1:" + std::to_string(sport), [](ResponseWriter& w, Request& r) {
      if (r.path == "/api/big") {
        // A megabyte in pieces, its length declared, then another without.
        if (r.rawQuery == "sized") w.header().set("Content-Length", std::to_string(1 << 20));
        // 256 pieces of 4096 bytes make 1048576, the length declared for "sized". The letter
        // changes with each piece, so a lost or misplaced one shows.
        for (int i = 0; i < 256; i++) w.write(std::string(4096, char('a' + i % 26)));
        return;
      }
      std::string told = r.method + " " + r.escapedPath() + "?" + r.rawQuery + "\n";
      told += "host " + r.host + "\n";
      for (const auto& [name, value] : r.header)
        if (name != "Host") told += name + ": " + value + "\n";
      auto body = r.readUpTo(1 << 20);
      told += "body " + (body.ok() ? *body : std::string("?")) + "\n";
      w.header().set("Access-Control-Allow-Origin", "*");
      w.header().set("Access-Control-Expose-Headers", "X-Kept");
      w.header().set("X-Kept", "yes");
      w.header().set("Content-Security-Policy", kSandbox);
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(r.path == "/api/teapot" ? 418 : 200);
      w.write(told);
    });
    ASSERT_TRUE(s.ok());
    service = std::move(*s);
    service->serveInBackground();
    // The address carries a path on purpose: the tests expect the service to be asked for the
    // request's own path, with nothing of /ignored/path before it.
    setenv("TORVANE_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(sport) + "/ignored/path").c_str(), 1);
    mport = testing::freePort();
    auto m = HttpServer::listen("127.0.0.1:" + std::to_string(mport), serveMachine);
    ASSERT_TRUE(m.ok());
    machine = std::move(*m);
    machine->serveInBackground();
    setMachineURL("http://127.0.0.1:" + std::to_string(mport));
  }
  void TearDown() override {
    // Either server can be null here: SetUp stops at a failed ASSERT, and one test closes and
    // resets the service itself.
    if (machine) machine->close();
    if (service) service->close();
    setMachineURL("");
    unsetenv("TORVANE_SERVICE_URL");
  }
  int sport = 0, mport = 0;
  std::unique_ptr<HttpServer> service, machine;
};

TEST_F(ProxyRoad, TheRequestGoesOnWithItsPathQueryAndTheServicesHost) {
  // Connection names X-Hop, which makes that field one for this hop alone, like Keep-Alive, so
  // neither may go on. The escapes %20 and %2F must arrive as written, not decoded and encoded
  // anew.
  Answer a = fetch(mport, "POST", "/api/say%20it/x?a=1&b=%2F",
                   "Connection: close, X-Hop\r\nX-Hop: gone\r\nX-Forwarded-For: 10.9.9.9\r\nForwarded: for=10.9.9.9\r\n"
                   "Keep-Alive: 5\r\nX-Kind: kept\r\nAuthorization: tok\r\nContent-Type: text/plain\r\n",
                   "the body");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.substr(0, a.body.find('\n')), "POST /api/say%20it/x?a=1&b=%2F");
  EXPECT_NE(a.body.find("\nhost 127.0.0.1:" + std::to_string(sport) + "\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\nX-Kind: kept\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\nAuthorization: tok\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\nbody the body\n"), std::string::npos) << a.body;
  // These are searched for in the whole echoed request, names and values alike: "X-Forwarded"
  // covers X-Forwarded-For, and "close" the value of Connection.
  for (const char* gone : {"X-Hop", "X-Forwarded", "Forwarded", "Keep-Alive", "close"})
    EXPECT_EQ(a.body.find(gone), std::string::npos) << gone << " in\n" << a.body;
  // The answer: its status and fields, without the service's cross-origin ones.
  EXPECT_EQ(a.header("x-kept"), "yes");
  EXPECT_FALSE(a.has("access-control-allow-origin"));
  EXPECT_FALSE(a.has("access-control-expose-headers"));
  EXPECT_EQ(a.header("content-security-policy"), kSandbox);
  Answer teapot = fetch(mport, "GET", "/api/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_NE(teapot.body.find("GET /api/teapot?\n"), std::string::npos) << teapot.body;
  EXPECT_NE(teapot.body.find("\nbody \n"), std::string::npos) << teapot.body;
}

TEST_F(ProxyRoad, ALargeAnswerComesWholeSizedOrNot) {
  std::string want;
  for (int i = 0; i < 256; i++) want += std::string(4096, char('a' + i % 26));
  for (const char* query : {"sized", "unsized"}) {
    Answer a = fetch(mport, "GET", std::string("/api/big?") + query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.body.size(), want.size()) << query;
    // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of text.
    EXPECT_TRUE(a.body == want) << query;
  }
  // A HEAD answer keeps the declared length of 1048576 although no body follows it.
  Answer head = fetch(mport, "HEAD", "/api/big?sized");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(1 << 20));
  EXPECT_EQ(head.body, "");
}

TEST(CloudProxy, ARequestPointedElsewhereGoesThereEscaped) {
  int sport = testing::freePort();
  // The handler fills this in before it answers, so it can be read once cloudProxy has returned
  // with the 204.
  std::string seen;
  auto s = HttpServer::listen("127.0.0.1:" + std::to_string(sport), [&seen](ResponseWriter& w, Request& r) {
    seen = r.escapedPath() + "?" + r.rawQuery;
    w.writeHeader(204);
  });
  ASSERT_TRUE(s.ok());
  (*s)->serveInBackground();
  setenv("TORVANE_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(sport)).c_str(), 1);
  Request r = testing::makeRequest("GET", "/k/x/old%20name?q=1");
  r.rawPath = "/k/x/old%20name";
  r.path = "/ann/site/a b.txt";  // where a local place's caller sends it
  // With rawPath empty the escaped form is made from path, so "a b.txt" goes out as a%20b.txt. The
  // query is kept apart from the path and stays q=1.
  r.rawPath.clear();
  testing::Recorder w;
  cloudProxy(w, r);
  EXPECT_EQ(w.code, 204);
  EXPECT_EQ(seen, "/ann/site/a%20b.txt?q=1");
  (*s)->close();
  unsetenv("TORVANE_SERVICE_URL");
}

TEST_F(ProxyRoad, AGoneServiceIsABadGateway) {
  service->close();
  // Reset after closing so that TearDown does not close it a second time. With nobody listening on
  // its port, the machine has to answer by itself.
  service.reset();
  Answer a = fetch(mport, "GET", "/api/anything");
  EXPECT_EQ(a.status, 502);
}

}  // namespace
}  // namespace torvane
