// The framed hosts of the machine server: labels of scopes, which hosts are framed, the framed copy's address,
// the same-origin test of the machine's pages and which keys read only.
#include <gtest/gtest.h>

#include <string>

#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/framing.h"
#include "protocol/address.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/tables.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

TEST(FrameLabel, IsTheBase32OfHalfTheScopesDigest) {
  // Worked out apart from this code: base32 of the first 16 bytes of SHA-256("abc"), lower case, no fill.
  EXPECT_EQ(frameLabel("abc"), "xj4bnp4pahh6uqkbidpf3lrcem");
  EXPECT_EQ(frameLabel("@ann/site"), "n3dw32qwbwero25kzobdeigua4");
}

TEST(FrameLabel, TwoScopesTwoLabelsOneScopeOneLabel) {
  std::string a = frameLabel("@ann/site"), b = frameLabel("@ann/diary");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, frameLabel("@ann/site"));
  ASSERT_EQ(a.size(), 26u);
  for (char c : a) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << a;
}

TEST(FramedHost, OneLabelUnderLocalhostOnceTheMachineListens) {
  setMachineURL("");
  EXPECT_FALSE(framedHost("abc.localhost:7333").second) << "no host is framed before the machine server listens";
  setMachineURL("http://127.0.0.1:7333");
  struct Case {
    const char* host;
    bool framed;
    const char* label;
  } cases[] = {
      {"abc.localhost:7333", true, "abc"}, {"abc.localhost", true, "abc"}, {"a.b.localhost", false, ""},
      {"a.b.localhost:7333", false, ""},   {".localhost", false, ""},      {".localhost:7333", false, ""},
      {"localhost:7333", false, ""},       {"localhost", false, ""},       {"abc.localhostx", false, ""},
      {"abc.example.org", false, ""},      {"127.0.0.1:7333", false, ""},  {"[::1]:7333", false, ""},
  };
  for (const auto& c : cases) {
    auto [label, framed] = framedHost(c.host);
    EXPECT_EQ(framed, c.framed) << c.host;
    EXPECT_EQ(label, c.label) << c.host;
  }
  setMachineURL("");
}

TEST(FrameOf, TheSameRequestOnTheScopesOwnHost) {
  struct Case {
    const char* host;
    bool tls;
    const char* target;
    const char* who;
    const char* rest;
    std::string want;
  } cases[] = {
      {"localhost:7333", false, "/k~x/id1/a.txt?x=1&y=2", "id1", "a.txt",
       "http://" + frameLabel("id1") + ".localhost:7333/k~x/id1/a.txt?x=1&y=2"},
      {"127.0.0.1:7333", true, "/k~x/id1/b/c.html", "id1", "b/c.html",
       "https://" + frameLabel("id1") + ".localhost:7333/k~x/id1/b/c.html"},
      {"localhost", false, "/k~x/@ann/site/a.txt", "@ann", "site/a.txt",
       "http://" + frameLabel("@ann/site") + ".localhost/k~x/@ann/site/a.txt"},
      {"[::1]:8080", false, "/k~x/id1/?zip", "id1", "", "http://" + frameLabel("id1") + ".localhost:8080/k~x/id1/?zip"},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", c.target);
    r.host = c.host;
    r.tls = c.tls;
    EXPECT_EQ(frameOf(r, c.who, c.rest), c.want) << c.target;
  }
  // The path goes as it was sent, escapes and all.
  Request r = makeRequest("GET", "/k~x/id1/a%20b.txt?q");
  r.path = "/k~x/id1/a b.txt";
  r.rawPath = "/k~x/id1/a%20b.txt";
  r.host = "localhost:7333";
  EXPECT_EQ(frameOf(r, "id1", "a b.txt"), "http://" + frameLabel("id1") + ".localhost:7333/k~x/id1/a%20b.txt?q");
}

TEST(FromThisMachine, NoOriginOrItsOwn) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    bool tls;
    bool passes;
  } cases[] = {
      {nullptr, false, true},
      {"", false, true},
      {"http://localhost:7333", false, true},
      {"https://localhost:7333", true, true},
      {"https://localhost:7333", false, false},
      {"http://localhost:7333", true, false},
      {"http://localhost", false, false},
      {"http://localhost:7333/", false, false},
      {"null", false, false},
      {"https://evil.example.org", false, false},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/.me");
    r.host = "localhost:7333";
    r.tls = c.tls;
    if (c.origin) r.header.set("Origin", c.origin);
    Recorder w;
    EXPECT_EQ(fromThisMachine(w, r), c.passes) << (c.origin ? c.origin : "(none)") << " tls " << c.tls;
    if (c.passes) {
      EXPECT_EQ(w.code, 0) << "nothing is answered when it passes";
    } else {
      EXPECT_EQ(w.code, 403);
      EXPECT_EQ(w.body, "not yours\n");
    }
  }
}

TEST(ReadsOnly, ShownKeysOfPlacesElsewhereAndTheMachinesOwnKeyHere) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::startTables(dir.path() + "/repos"));
  std::string folder = dir.path() + "/here";
  testing::spit(folder + "/a.txt", "x\n");
  std::string id = localID(folder);
  ASSERT_EQ(rootOf(id), folder);
  std::string mine = machineReadKey(placeScope(id, "a.txt"));
  ASSERT_EQ(mine[0], '~');

  struct Case {
    std::string key, who, rest;
    bool reads;
  } cases[] = {
      {"~", "elsewhere", "a.txt", false},
      {"~", id, "a.txt", false},
      {"ann.word", "elsewhere", "a.txt", false},
      {"ann~shown", "elsewhere", "a.txt", true},
      {"~anything", "elsewhere", "a.txt", true},
      {mine, id, "a.txt", true},
      {mine, id, "b/c.txt", true},  // one scope for the whole place
      {"ann~shown", id, "a.txt", false},
      {machineReadKey(placeScope("other", "")), id, "a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readsOnly(c.key, c.who, c.rest), c.reads) << c.key << " " << c.who;
}

}  // namespace
}  // namespace torvane
