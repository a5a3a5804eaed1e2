/*
 * Sends requests through the whole chain of host handling, CORS and router, with stub handlers
 * that write their own names, so the body tells which route took a request. The fixture registers
 * one token for ann and builds the chain anew for each request. The tests cover the matching of
 * rows, the sign-in that voice routes demand and the paths that get CORS headers; cutting the port
 * off a host is checked on its own.
 */
#include "cloud/routes.h"

#include <gtest/gtest.h>

#include "cloud/tables.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

// Every handler of the table answers its own name, so a request shows which row took it.
Handler named(const std::string& name) {
  // Writes both path values, though a row fills one at most: "join abc" has its token and "avatar
  // ann" its name. With neither, the space remains, hence "login ".
  return [name](ResponseWriter& w, Request& r) { w.write(name + " " + r.pathValue("token") + r.pathValue("name")); };
}
AccountHandler namedAccount(const std::string& name) {
  return [name](ResponseWriter& w, Request&, const std::string& account) { w.write(name + " as " + account); };
}

CloudHandlers labelled() {
  CloudHandlers h;
  h.requestToken = named("requestToken");
  h.login = named("login");
  h.letters = named("letters");
  h.avatar = named("avatar");
  h.sitemap = named("sitemap");
  h.caddyAsk = named("caddyAsk");
  h.manifest = named("manifest");
  h.root = named("root");
  h.voiceEnd = namedAccount("voiceEnd");
  h.voiceEar = namedAccount("voiceEar");
  h.voiceMouth = namedAccount("voiceMouth");
  // This one is a factory: the routes call it with a kind and get the handler back, so join and
  // leave answer under their own names.
  h.letterLink = [](const std::string& kind) { return named(kind); };
  return h;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(makeTables());
    tokenIndex().set("tok-ann", "ann");
  }
  // The token index is shared beyond this fixture, so an entry left behind would sign ann in for
  // later tests.
  void TearDown() override { tokenIndex().erase("tok-ann"); }
  Recorder run(const std::string& method, const std::string& target, const std::string& auth = "",
               const std::string& host = "torvane.test") {
    auto mux = routes(labelled());
    // Built from the inside out: a request meets domained first, then withCORS, then the router.
    // That lets withCORS answer an OPTIONS before any row is matched.
    Handler chain = domained(withCORS(mux->handler()));
    Request r = makeRequest(method, target);
    r.host = host;
    if (!auth.empty()) r.header.set("Authorization", auth);
    Recorder w;
    chain(w, r);
    return w;
  }
};

// Under /api/ a wrong method or an unknown path ends in "no such path", while elsewhere it falls
// through to root, as POST /sitemap.xml does. A letter's token is exactly one segment, so
// /api/join/ and /api/join/a/b match nothing. HEAD is served where GET is.
TEST_F(RoutesTest, EveryRowAnswersItsOwnRequests) {
  struct Case {
    std::string method, path, want;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/token", "requestToken "},
      {"GET", "/api/token", "no such path\n"},
      {"GET", "/api/login", "login "},
      {"POST", "/api/login", "login "},
      {"DELETE", "/api/login", "login "},
      {"POST", "/api/mail", "letters "},
      {"GET", "/api/mail", "no such path\n"},
      {"GET", "/api/join/abc", "join abc"},
      {"POST", "/api/leave/xyz", "leave xyz"},
      {"GET", "/api/join/", "no such path\n"},
      {"GET", "/api/join/a/b", "no such path\n"},
      {"GET", "/api/users/ann/avatar", "avatar ann"},
      {"HEAD", "/api/users/ann/avatar", "avatar ann"},
      {"PUT", "/api/users/ann/avatar", "no such path\n"},
      {"GET", "/sitemap.xml", "sitemap "},
      {"HEAD", "/sitemap.xml", "sitemap "},
      {"POST", "/sitemap.xml", "root "},
      {"GET", "/api/", "no such path\n"},
      {"PUT", "/api/anything/at/all", "no such path\n"},
      {"GET", "/caddy/ask", "caddyAsk "},
      {"POST", "/caddy/ask", "root "},
      {"GET", "/manifest.webmanifest", "manifest "},
      {"GET", "/", "root "},
      {"GET", "/k.x/@ann/notes/a.md", "root "},
      {"GET", "/./@ann/", "<a href=\"/@ann/\">Moved Permanently</a>.\n\n"},  // dot segments are cleaned first
      {"POST", "/open", "root "},
      {"MOVE", "/some/where", "root "},
  };
  for (const auto& c : cases) {
    Recorder w = run(c.method, c.path);
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.path;
  }
}

TEST_F(RoutesTest, VoiceRoutesNeedASignedInAccount) {
  for (std::string p : {"/api/voice/end", "/api/voice/ear", "/api/voice/mouth"}) {
    Recorder anon = run("POST", p);
    EXPECT_EQ(anon.code, 401) << p;
    EXPECT_EQ(anon.body, "sign in first\n");
    Recorder stranger = run("POST", p, "not-a-token");
    EXPECT_EQ(stranger.code, 401);
    Recorder ann = run("POST", p, "tok-ann");
    // If the handler was not reached, find returns npos and substr throws, which fails the test
    // too.
    EXPECT_EQ(ann.body.substr(ann.body.find(" as ")), " as ann") << p;
    // No token is sent, yet the answer is not 401: the method is matched before the sign-in is
    // asked for.
    EXPECT_EQ(run("GET", p).body, "no such path\n") << p;
  }
  // A token given as the password of Basic credentials signs in too.
  EXPECT_EQ(run("POST", "/api/voice/end", "Basic eDp0b2stYW5u").body, "voiceEnd as ann");
}

// A preflight that CORS covers ends at 204 with an empty body; any other OPTIONS goes on to root.
// The headers also go out with a 404, as without them a page on another origin could not read the
// error. "/opens" shows that "/open" must match whole, not as a prefix.
TEST_F(RoutesTest, CorsAnswersPlacePathsOpenAndApi) {
  struct Case {
    std::string method, path;
    bool cors;
    int code;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/open", true, 204},         {"OPTIONS", "/api/token", true, 204},
      {"OPTIONS", "/./@ann/", true, 204},      {"OPTIONS", "/k.x/0b5c/rest/of/it", true, 204},
      {"OPTIONS", "/k.x/@ann", false, 200},     // no place path: handleRoot
      {"OPTIONS", "/x/@ann/a.md", false, 200},  // the key holds neither "." nor "~"
      {"OPTIONS", "/sitemap.xml", false, 200}, {"GET", "/api/nothing", true, 404},
      {"GET", "/~/@ann/a.md", true, 200},      {"GET", "/opens", false, 200},
  };
  for (const auto& c : cases) {
    Recorder w = run(c.method, c.path);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(w.headers.has("Access-Control-Allow-Origin"), c.cors) << c.path;
    if (c.cors) {
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Headers"),
                "content-type, authorization, range, last-event-id, typed");
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, MOVE, OPTIONS");
    }
    if (c.code == 204) {
      EXPECT_EQ(w.body, "");
    }
    if (!c.cors && c.method == "OPTIONS") {
      EXPECT_EQ(w.body, "root ");
    }
  }
}

// IPv6 addresses are the hard case: brackets come off along with the port, but a bare "::1" has
// colons and no port. Cutting at its last colon would leave ":".
TEST(HostOnly, CutsThePort) {
  EXPECT_EQ(hostOnly("example.com:8080"), "example.com");
  EXPECT_EQ(hostOnly("example.com"), "example.com");
  EXPECT_EQ(hostOnly("[::1]:3000"), "::1");
  EXPECT_EQ(hostOnly("::1"), "::1");
}

}  // namespace
}  // namespace torvane
