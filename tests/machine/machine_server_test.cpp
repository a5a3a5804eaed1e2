// The machine server's front handler and routes, served from a listener of the test's own, with the service a
// real cloud program on a second loopback port.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "e2e/served.h"
#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/framing.h"
#include "machine/machine_server.h"
#include "places/indexes.h"
#include "protocol/address.h"
#include "support/files.h"
#include "support/background_server.h"
#include "support/http_client.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

const std::string kSandbox = "sandbox allow-scripts allow-forms allow-popups allow-downloads";

TEST(ThisMachine, LoopbackNamesAndAddressesOnly) {
  struct Case {
    const char* host;
    bool ours;
  } cases[] = {
      {"127.0.0.1:7333", true},
      {"127.0.0.1", true},
      {"127.9.8.7:1", true},
      {"localhost", true},
      {"localhost:7333", true},
      {"[::1]:7333", true},
      {"[::1]", true},
      {"::1", true},
      {"x.localhost", true},
      {"x.localhost:7333", true},
      {"a.b.localhost", true},
      {"LOCALHOST", false},
      {"Localhost:7333", false},
      {"X.LOCALHOST", false},
      {"example.org", false},
      {"localhost.example.org", false},
      {"10.0.0.1:7333", false},
      {"[::2]:7333", false},
      {"128.0.0.1", false},
      {"", false},
      {"[::ffff:127.0.0.1]:7333", true},
  };
  for (const auto& c : cases) EXPECT_EQ(thisMachine(c.host), c.ours) << c.host;
}

class MachineFront : public testing::ServedSite {
 protected:
  void SetUp() override {
    Served::SetUp();
    makeSite("5b7d9a3e-1c2f-4e6a-9b8c-0d1e2f3a4b5c");
    share("ann", "site", "* view");
    testing::spit(site + "/a.txt", "first words\n");
    testing::spit(site + "/b.txt", "to move\n");
    testing::spit(site + "/page.html", "<!doctype html><p>hi</p>\n");
    testing::commitAll(site, "first");
    start();
    // The machine knows only its own folders: the cloud's ids are the cloud's.
    idDel(siteID);
    setenv("TORVANE_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    mport = testing::freePort();
    auto listened = HttpServer::listen("127.0.0.1:" + std::to_string(mport), serveMachine);
    ASSERT_TRUE(listened.ok());
    machine = std::move(*listened);
    machine->serveInBackground();
    setMachineURL("http://127.0.0.1:" + std::to_string(mport));
    shownKey = readKey(keyOf("ann"), siteID);
    ASSERT_NE(shownKey.find('~'), std::string::npos);
    label = frameLabel(siteID);
  }
  void TearDown() override {
    if (machine) machine->close();
    setMachineURL("");
    signIn("");
    unsetenv("TORVANE_SERVICE_URL");
    Served::TearDown();
  }
  Answer ask(const std::string& method, const std::string& path, const std::string& headers = "",
             const std::string& body = "") {
    return fetch(mport, method, path, headers, body);
  }
  std::string shownAt(const std::string& rest) { return "/" + shownKey + "/" + siteID + "/" + rest; }
  std::string framedHostLine() { return "Host: " + label + ".localhost:" + std::to_string(mport) + "\r\n"; }

  int mport = 0;
  std::unique_ptr<HttpServer> machine;
  std::string shownKey, label;
};

TEST_F(MachineFront, OnlyThisMachinesHostsAreServed) {
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"127.0.0.1:7333", 200},
      {"localhost", 200},
      {"[::1]:7333", 200},
      {"127.1.2.3", 200},
      {"LOCALHOST", 403},
      {"example.org", 403},
      {"localhost.example.org", 403},
      {"10.0.0.1", 403},
      // A name under .localhost is this machine's, and as a framed host it serves only its place.
      {"x.localhost", 404},
  };
  for (const auto& c : cases) {
    Answer a = ask("GET", "/somewhere", std::string("Host: ") + c.host + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "not yours\n") << c.host;
    }
  }
}

TEST_F(MachineFront, AFramedHostReadsOnlyItsOwnPlace) {
  std::string otherID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  std::string otherKey = readKey(keyOf("ann"), otherID);
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {shownAt("a.txt"), 200},
      {"/" + otherKey + "/" + otherID + "/a.txt", 404},  // another place's key and path
      {"/" + shownKey + "/" + otherID + "/a.txt", 404},  // this place's key, another's path
      {"/~/" + siteID + "/a.txt", 404},                  // no read key
      {"/" + keyOf("ann") + "/" + siteID + "/a.txt", 404},
      {"/", 404},
      {"/.me", 404},
  };
  for (const auto& c : cases) {
    Answer a = ask("GET", c.path, framedHostLine());
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n") << c.path;
    }
  }
  // What passes is the place's file, its sandbox widened to keep the framed origin.
  Answer framed = ask("GET", shownAt("a.txt"), framedHostLine());
  EXPECT_EQ(framed.body, "first words\n");
  EXPECT_EQ(framed.header("content-security-policy"), kSandbox + " allow-same-origin");
  Answer plain = ask("GET", shownAt("a.txt"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-security-policy"), kSandbox);
}

TEST_F(MachineFront, AnIframeReadIsSentToItsFramedHost) {
  std::string host = "Host: localhost:" + std::to_string(mport) + "\r\n";
  Answer a = ask("GET", shownAt("page.html") + "?x=1&y=two", host + "Sec-Fetch-Dest: iframe\r\n");
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.header("location"),
            "http://" + label + ".localhost:" + std::to_string(mport) + shownAt("page.html") + "?x=1&y=two");
  Answer head = ask("HEAD", shownAt("page.html"), host + "Sec-Fetch-Dest: iframe\r\n");
  EXPECT_EQ(head.status, 302);
  // Not a read: no redirect.
  Answer post = ask("POST", shownAt("page.html"), host + "Sec-Fetch-Dest: iframe\r\n", "x");
  EXPECT_NE(post.status, 302);
  EXPECT_FALSE(post.has("location"));
  // Not in a frame: the page itself.
  Answer top = ask("GET", shownAt("page.html"), host + "Sec-Fetch-Dest: document\r\n");
  EXPECT_EQ(top.status, 200);
  // No read key: no framed copy.
  Answer keyless = ask("GET", "/~/" + siteID + "/page.html", host + "Sec-Fetch-Dest: iframe\r\n");
  EXPECT_EQ(keyless.status, 200);
}

TEST_F(MachineFront, FramedOriginsReadPlainFilesAndForeignOnesAreRefused) {
  std::string framedOrigin = "http://" + label + ".localhost:" + std::to_string(mport);
  std::string hostLine = "Host: 127.0.0.1:" + std::to_string(mport) + "\r\n";
  struct Case {
    std::string origin, path;
    int status;
    bool anyone;  // Access-Control-Allow-Origin "*"
  } cases[] = {
      {"null", shownAt("a.txt"), 200, true},
      {framedOrigin, shownAt("a.txt"), 200, true},
      {"https://evil.example.org", shownAt("a.txt"), 403, false},
      {"null", shownAt(".people"), 403, false},         // not a plain path
      {"null", "/~/" + siteID + "/a.txt", 403, false},  // not read-only
      {"null", "/.me", 403, false},
      {"http://127.0.0.1:" + std::to_string(mport), "/~/" + siteID + "/a.txt", 200, false},  // its own origin
  };
  for (const auto& c : cases) {
    Answer a = ask("GET", c.path, hostLine + "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.origin << " " << c.path;
    EXPECT_EQ(a.header("access-control-allow-origin"), c.anyone ? "*" : "") << c.origin << " " << c.path;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "not yours\n");
    }
  }
  // The service's own cross-origin fields never come through, only the machine's one.
  Answer a = ask("GET", shownAt("a.txt"), "Origin: null\r\n");
  EXPECT_EQ(a.body, "first words\n");
  EXPECT_FALSE(a.has("access-control-allow-headers"));
  EXPECT_FALSE(a.has("access-control-allow-methods"));
  EXPECT_EQ(a.headers.count("access-control-allow-origin"), 1u);
}

TEST_F(MachineFront, OnlyTheAppPagesSameOriginTokenSignsIn) {
  EXPECT_EQ(ask("GET", "/.me", "Authorization: cli-token\r\n").status, 404);
  EXPECT_EQ(signedIn(), "") << "a command line's token never signs the machine in";
  ask("GET", "/.me", "Sec-Fetch-Site: cross-site\r\nAuthorization: cross-token\r\n");
  EXPECT_EQ(signedIn(), "");
  ask("GET", "/.me", "Sec-Fetch-Site: same-site\r\nAuthorization: near-token\r\n");
  EXPECT_EQ(signedIn(), "");
  ask("GET", "/somewhere", "Sec-Fetch-Site: same-origin\r\nCookie: zull=page-token\r\n");
  EXPECT_EQ(signedIn(), "page-token");
  ask("GET", "/.me", "Authorization: cli-token\r\n");
  EXPECT_EQ(signedIn(), "page-token");
  ask("GET", "/.me", "Sec-Fetch-Site: same-origin\r\nAuthorization: next-token\r\n");
  EXPECT_EQ(signedIn(), "next-token");
  // A foreign origin is refused before its token is looked at.
  ask("GET", "/.me", "Origin: https://evil.example.org\r\nSec-Fetch-Site: same-origin\r\nAuthorization: evil\r\n");
  EXPECT_EQ(signedIn(), "next-token");
  // Signing out forgets the token and tells the service.
  Answer out = ask("DELETE", "/api/login", "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_NE(out.status, 0);
  EXPECT_EQ(signedIn(), "");
}

TEST_F(MachineFront, TheLanguagesAreTheLocalesTags) {
  const char* before = getenv("LANGUAGE");
  std::string kept = before ? before : "";
  setenv("LANGUAGE", "de_DE.UTF-8:en", 1);
  Answer a = ask("GET", "/api/voice/tongues", "Sec-Fetch-Site: same-origin\r\n");
  if (before) {
    setenv("LANGUAGE", kept.c_str(), 1);
  } else {
    unsetenv("LANGUAGE");
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, "[\"de-DE\",\"en\"]\n");
}

TEST_F(MachineFront, TheRouteTable) {
  struct Case {
    std::string method, path, headers;
    int status;
    std::string body;  // "" when only the status counts
  } cases[] = {
      {"POST", "/zz", "", 404, "no such path\n"},  // a verb the machine has not
      {"GET", "/zz", "", 200, ""},                  // the web app
      {"DELETE", "/zz", "", 405, "method not allowed\n"},
      {"POST", "/api/voice/say", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
      {"POST", "/api/voice/say", "Sec-Fetch-Site: same-origin\r\n", 501, "not built yet\n"},
      {"POST", "/api/voice/log", "Sec-Fetch-Site: cross-site\r\n", 501, "not built yet\n"},
      {"GET", "/api/voice/tongues", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
      {"POST", "/api/zull", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
      {"GET", "/hand", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
      {"POST", "/hand/abc", "", 404, "404 page not found\n"},  // no such ask waits
      {"POST", "/hand", "", 409, "no zull window is open to take a hand\n"},
      {"GET", "/.sites", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
      {"PUT", "/.sites", "", 501, "not built yet\n"},
      {"GET", "/.me", "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"},
      {"GET", "/.me", "", 404, "404 page not found\n"},  // nobody signed in
      {"GET", "/credential", "", 403, "not yours\n"},
      {"POST", "/credential", "Origin: http://127.0.0.1:" + std::to_string(mport) + "\r\n", 403, "not yours\n"},
      {"POST", "/credential", "", 200, ""},  // nobody signed in: nothing to lend
  };
  for (const auto& c : cases) {
    Answer a = ask(c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.headers;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    }
  }
  Answer app = ask("GET", "/zz");
  EXPECT_NE(app.header("content-type").find("text/html"), std::string::npos);
}

TEST_F(MachineFront, OpenFindsALocalFolderAndAsksTheServiceForTheRest) {
  std::string folder = dir.path() + "/home/Torvane/ann/notes";
  testing::spit(folder + "/a.txt", "mine\n");
  Answer local = ask("POST", "/open", "", folder + "\nthe rest is not the folder");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body, "http://127.0.0.1/~/" + localID(folder));
  Answer json = ask("POST", "/open", "Accept: application/json\r\n", folder);
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_NE(json.body.find("\"disk\":\"" + folder + "\""), std::string::npos) << json.body;
  // "/" is the service's, as is what no folder here is.
  for (const std::string& body : std::vector<std::string>{"/", "ann/site", dir.path() + "/no/such/folder"}) {
    Answer mine = ask("POST", "/open", "", body);
    Answer theirs = fetch(port, "POST", "/open", "", body);
    EXPECT_EQ(mine.status, theirs.status) << body;
    EXPECT_EQ(mine.body, theirs.body) << body;
  }
  Answer tooLong = ask("POST", "/open", "", std::string(5000, 'a'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, "bad request\n");
}

TEST_F(MachineFront, PageReadsAnOutsidePagesCard) {
  std::unique_ptr<HttpServer> pages;
  int pport = 0;
  ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(
      HttpServer::listen("127.0.0.1:0",
                         [](ResponseWriter& w, Request& r) {
                           if (r.path == "/moved") {
                             w.header().set("Location", "/pages/real");
                             return w.writeHeader(302);
                           }
                           if (r.header.get("User-Agent").find("Safari") == std::string::npos)
                             return httpError(w, "who asks?", 403);
                           w.header().set("Content-Type", "text/html");
                           w.write("<html><head><title>plain\n  title</title><meta property=\"og:title\" "
                                   "content=\"The   Real\n Title\"><meta property=\"og:image\" content=\" "
                                   "pic.png \"></head></html>");
                         }),
      pages, pport));
  std::string site = "http://127.0.0.1:" + std::to_string(pport);
  Answer card = ask("POST", "/page", "", site + "/moved");
  ASSERT_EQ(card.status, 200) << card.body;
  auto j = nlohmann::json::parse(card.body);
  EXPECT_EQ(j["name"], "The Real Title");
  EXPECT_EQ(j["text"], "link: " + site + "/moved\nimage: " + site + "/pages/pic.png\n");
  // A page that is not there gives the link alone.
  Answer gone = ask("POST", "/page", "", "http://127.0.0.1:1/x");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(nlohmann::json::parse(gone.body), (nlohmann::json{{"name", ""}, {"text", "link: http://127.0.0.1:1/x\n"}}));
  for (const std::string body : {"ftp://example.org/x", "not a link", ""}) {
    Answer refused = ask("POST", "/page", "", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, "only http links\n") << body;
  }
}

TEST_F(MachineFront, ALocalFolderIsNotSentToTheService) {
  std::string folder = dir.path() + "/home/Torvane/ann/notes";
  testing::spit(folder + "/a.txt", "mine\n");
  std::string id = localID(folder);
  ASSERT_EQ(rootOf(id), folder);
  // The folder answers from the disk: the service knows no such id.
  Answer a = ask("GET", "/~/" + id + "/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "mine\n");
  EXPECT_EQ(fetch(port, "GET", "/~/" + id + "/a.txt").status, 404) << "the service itself has no such place";
}

TEST_F(MachineFront, TheServicesAnswerLosesItsCrossOriginFields) {
  Answer direct = fetch(port, "GET", "/api/nothing");
  ASSERT_EQ(direct.header("access-control-allow-origin"), "*") << "the service sends them";
  Answer a = ask("GET", "/api/nothing");
  EXPECT_EQ(a.status, direct.status);
  EXPECT_EQ(a.body, direct.body);
  for (const auto& [name, value] : a.headers) EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
  Answer file = ask("GET", "/~/" + siteID + "/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "first words\n");
  EXPECT_FALSE(file.has("access-control-allow-origin"));
}

TEST_F(MachineFront, AServiceStreamsEventComesThroughAtOnce) {
  testing::SseClient stream(mport, "/~/" + siteID + "/");
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_NE(stream.next().find("\"type\":\"connected\""), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  Answer moved = fetch(port, "MOVE", "/" + key + "/" + siteID + "/b.txt", "", "c.txt");
  ASSERT_EQ(moved.status, 204) << moved.body;
  std::string event;
  for (int i = 0; i < 20; i++) {
    event = stream.next(5000);
    if (event.find("\"moved\"") != std::string::npos || event.empty()) break;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_NE(event.find("\"to\":\"c.txt\""), std::string::npos) << event;
  // The move's answer and its event, through the service and the proxy, well before any heartbeat.
  EXPECT_LT(took.count(), 100) << "the event took " << took.count() << " ms";
  printf("a service event came through the proxy %lld ms after the move was sent\n", (long long)took.count());
}

TEST_F(MachineFront, AStreamOfAPlaceEndsWhenThePlaceLandsHere) {
  testing::SseClient stream(mport, "/~/" + siteID + "/");
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_NE(stream.next().find("\"type\":\"connected\""), std::string::npos);
  // Nothing landed: the stream stays.
  EXPECT_EQ(stream.next(1500), "");
  EXPECT_FALSE(stream.ended());
  idGates().open(siteID);
  auto t0 = std::chrono::steady_clock::now();
  while (!stream.ended() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) stream.next(500);
  EXPECT_TRUE(stream.ended()) << "the proxied stream was not cut";
}

}  // namespace
}  // namespace torvane
