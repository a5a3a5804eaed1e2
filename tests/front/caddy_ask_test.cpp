/*
 * Checks which host names the /caddy/ask handler approves. Each test starts with the place
 * ann/site and its .domains line file, and lines() rewrites that file and then calls
 * domainsChanged() so that the handler sees the new list. ask() hands a request straight to
 * handleCaddyAsk() and returns the recorded answer.
 */
#include <gtest/gtest.h>

#include "accounts/domains.h"
#include "fakes/scoped_env.h"
#include "front/root.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

class CaddyAskTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp(), so that the places are already made under this service domain.
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    PlaceFixture::SetUp();
    place("ann", "site");
    lines("site.example\nShouty.Example\n");
    testing::spit(lineFile(PlaceLoc{}, ".domains"), "news@torvane.test\n");
  }
  void TearDown() override {
    // The order matters: domainsChanged() comes after the base has torn down, so it doesn't pick
    // up this test's lines again.
    PlaceFixture::TearDown();
    domainsChanged();
  }
  void lines(const std::string& text) {
    testing::spit(lineFile(PlaceLoc{"ann", "site"}, ".domains"), text);
    domainsChanged();
  }
  Recorder ask(const std::string& query) {
    Recorder w;
    // The query brings its own question mark, so an empty one asks with no query at all.
    auto r = makeRequest("GET", "/caddy/ask" + query);
    handleCaddyAsk(w, r);
    return w;
  }
  testing::ScopedEnv env;
};

TEST_F(CaddyAskTest, OnlyTheServiceAndServedCustomDomainsGetCertificates) {
  struct Case {
    std::string query;
    int code;
  };
  const std::vector<Case> cases = {
      {"?domain=torvane.test", 200},
      {"?domain=www.torvane.test", 200},
      {"?domain=torvane.test:443", 200},
      {"?domain=WWW.TORVANE.TEST", 404},  // compared as sent
      {"?domain=site.example", 200},
      {"?domain=site.example:443", 200},
      {"?domain=www.site.example", 200},
      {"?domain=shouty.example", 200},  // line keys are lower-cased
      {"?domain=Shouty.Example", 404},
      {"?domain=news@torvane.test", 404},  // a mailbox is no host
      {"?domain=api.torvane.test", 404},
      {"?domain=nobody.example", 404},
      {"?domain=", 404},
      {"?other=site.example", 404},
      {"", 404},
      {"?domain=site.example&domain=nobody.example", 200},  // the first value
  };
  for (const auto& c : cases) {
    Recorder w = ask(c.query);
    EXPECT_EQ(w.code, c.code) << c.query;
    EXPECT_EQ(w.body, c.code == 200 ? "" : "no such domain\n") << c.query;
  }
  // A domain the place stops serving gets no more certificates.
  lines("shouty.example\n");
  // The same name got 200 above, so an earlier yes must not outlive the change.
  EXPECT_EQ(ask("?domain=site.example").code, 404);
  EXPECT_EQ(ask("?domain=shouty.example").code, 200);
}

}  // namespace
}  // namespace torvane
