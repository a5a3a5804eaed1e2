#include "accounts/custom_domains.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts/domains.h"
#include "cloud/routes.h"
#include "fakes/scoped_env.h"
#include "live/chat_lists.h"
#include "places/git_files.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "places/place_repos.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;
using testing::spit;

// ann's "site" is served at site.example (its branch dev at dev.example), with pages, a folder with an index,
// a file named like a version, a runnable file and its own 404 page.
class SiteTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    PlaceFixture::SetUp();
    place("ann", "site");
    commit("ann", "site");
    ASSERT_FALSE(addBranch("ann", "site@dev"));
    place("ann", "other");
    std::string root = placeDir("ann", "site");
    spit(root + "/index.html", "home");
    spit(root + "/about.html", "about");
    spit(root + "/logo.png", "png");
    spit(root + "/docs/index.html", "docs home");
    spit(root + "/docs/page.html", "page");
    spit(root + "/v@1", "named like a version");
    spit(root + "/404.html", "lost");
    spit(root + "/run.sh", "#!/bin/sh\necho secret\n");
    ::chmod((root + "/run.sh").c_str(), 0755);
    spit(placeDir("ann", "site@dev") + "/index.html", "dev home");
    spit(placeDir("ann", "other") + "/index.html", "other home");
    lines(PlaceLoc{}, "news@torvane.test\ninst.example\ntorvane.test\n");
    lines(PlaceLoc{"ann", ""}, "space.example\n");
    lines(PlaceLoc{"ann", "site"}, "site.example\ndev.example dev\n");
    lines(PlaceLoc{"ann", "other"}, "other.example\n");
  }
  void TearDown() override {
    PlaceFixture::TearDown();
    domainsChanged();
  }
  void lines(const PlaceLoc& at, const std::string& text) {
    spit(lineFile(at, ".domains"), text);
    domainsChanged();
  }
  // A request as the front server passes it on, through the custom-domain wrapper.
  Recorder ask(const std::string& method, const std::string& target, const std::string& host,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Request r = makeRequest(method, target);
    r.host = host;
    r.remoteAddr = "192.0.2.10:40000";
    for (const auto& [k, v] : headers) r.header.set(k, v);
    Recorder w;
    Handler chain = domained([](ResponseWriter& w, Request&) { w.write("ordinary routes"); });
    chain(w, r);
    return w;
  }
  std::string dayFile(const std::string& name) { return visitsDir("ann", name) + "/" + todayUTC() + ".json"; }

  testing::ScopedEnv env;
};

TEST_F(SiteTest, DomainHostFindsOnlyPlacesAtCustomDomains) {
  struct Case {
    std::string host;
    bool found;
    std::string owner, name;
  };
  const std::vector<Case> cases = {
      {"site.example", true, "ann", "site"},
      {"site.example:8443", true, "ann", "site"},
      {"www.site.example", true, "ann", "site"},
      {"dev.example", true, "ann", "site@dev"},
      {"other.example", true, "ann", "other"},
      {"space.example", true, "ann", ""},
      {"inst.example", true, "", ""},
      {"SITE.example", false, "", ""},  // as sent, never lower-cased
      {"news@torvane.test", false, "", ""},
      {"torvane.test", false, "", ""},
      {"www.torvane.test:443", false, "", ""},
      {"", false, "", ""},
      {":80", false, "", ""},
      {"nobody.example", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = domainHost(c.host);
    EXPECT_EQ(got.has_value(), c.found) << c.host;
    if (got && c.found) {
      EXPECT_EQ(got->owner, c.owner) << c.host;
      EXPECT_EQ(got->name, c.name) << c.host;
    }
  }
}

TEST_F(SiteTest, ServeDomainPaths) {
  struct Case {
    std::string method, target, host;
    int code;
    std::string body, location;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "site.example", 200, "home", ""},
      {"HEAD", "/", "site.example", 200, "", ""},
      {"GET", "/about", "site.example", 200, "about", ""},
      {"GET", "/about.html", "site.example", 200, "about", ""},
      {"GET", "/docs", "site.example", 301, "", "/docs/"},
      {"GET", "/docs?x=1&y", "site.example", 301, "", "/docs/?x=1&y"},
      {"GET", "//docs", "site.example", 301, "", "/docs/"},
      {"GET", "///docs//", "site.example", 200, "docs home", ""},
      {"GET", "/docs/", "site.example", 200, "docs home", ""},
      {"GET", "/docs/page", "site.example", 200, "page", ""},
      {"GET", "/v@1", "site.example", 200, "named like a version", ""},
      {"GET", "/about.html@head", "site.example", 404, "404 page not found\n", ""},
      {"GET", "/.people", "site.example", 404, "404 page not found\n", ""},
      {"GET", "/docs/.zull/here", "site.example", 404, "404 page not found\n", ""},
      {"GET", "/.git/config", "site.example", 404, "404 page not found\n", ""},
      {"GET", "/a/../../x", "site.example", 404, "404 page not found\n", ""},
      {"GET", "/missing", "site.example", 404, "lost", ""},
      {"PUT", "/page.html", "site.example", 405, "method not allowed\n", ""},
      {"DELETE", "/", "site.example", 405, "method not allowed\n", ""},
      {"POST", "/form", "site.example", 405, "method not allowed\n", ""},
      {"POST", "/list.csv", "site.example", 405, "method not allowed\n", ""},
      {"POST", "/.signups.csv", "site.example", 404, "404 page not found\n", ""},
      {"POST", "/run.sh", "site.example", 501, "not built yet\n", ""},
      {"GET", "/run.sh", "site.example", 501, "not built yet\n", ""},
      {"GET", "/", "dev.example", 200, "dev home", ""},
      {"GET", "/", "www.site.example:8080", 200, "home", ""},
      {"GET", "/", "other.example", 200, "other home", ""},
      // An account space or the instance place is never a site: its folder holds every place's files.
      {"GET", "/", "space.example", 404, "404 page not found\n", ""},
      {"GET", "/site/index.html", "inst.example", 404, "404 page not found\n", ""},
      {"GET", "/ann/site/index.html", "inst.example", 404, "404 page not found\n", ""},
      {"GET", "/", "torvane.test", 200, "ordinary routes", ""},
      {"GET", "/", "nobody.example", 200, "ordinary routes", ""},
  };
  for (const auto& c : cases) {
    Recorder w = ask(c.method, c.target, c.host);
    std::string at = c.method + " " + c.host + c.target;
    EXPECT_EQ(w.code, c.code) << at;
    EXPECT_EQ(w.body, c.body) << at;
    EXPECT_EQ(w.headers.get("Location"), c.location) << at;
    if (c.code == 200 && c.body != "ordinary routes") {
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "*") << at;
    }
  }
  // An empty place name is refused even when asked for directly.
  Recorder w;
  auto r = makeRequest("GET", "/");
  serveDomain(w, r, "ann", "");
  EXPECT_EQ(w.code, 404);
  Recorder none;
  serveDomain(none, r, "", "");
  EXPECT_EQ(none.code, 404);
}

TEST_F(SiteTest, VisitorsPostIntoTheDotSheetsItsEditorsMade) {
  std::string backstage = backstageOf(placeDir("ann", "site"));
  spit(backstage + "/.signups.csv", "when,email\n");
  Request r = makeRequest("POST", "/.signups.csv", "email=fay%40far.example&then=thanks.html");
  r.host = "site.example:8443";
  r.remoteAddr = "192.0.2.11:40000";
  r.header.set("Content-Type", "application/x-www-form-urlencoded");
  Recorder w;
  domained([](ResponseWriter& w, Request&) { w.write("ordinary routes"); })(w, r);
  EXPECT_EQ(w.code, 303) << w.body;
  EXPECT_EQ(w.headers.get("Location"), "/thanks.html");
  std::string sheet = slurp(backstage + "/.signups.csv");
  EXPECT_EQ(sheet.rfind("when,email\n", 0), 0u) << sheet;
  EXPECT_NE(sheet.find(",fay@far.example\n"), std::string::npos) << sheet;
  // The editors hear of it from the site's host.
  auto chats = listChats(chatsDir("ann", "site"));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].author, "site.example");
  EXPECT_EQ(chats[0].name, ".signups.csv");
}

TEST_F(SiteTest, OnlyPublicSitesGiveTheTreeAnswers) {
  Recorder privateZip = ask("GET", "/docs/?zip", "site.example");
  EXPECT_EQ(privateZip.body, "docs home");
  testing::PlaceFixture::share("ann", "site", "* view");
  Recorder zip = ask("GET", "/docs/?zip", "site.example");
  EXPECT_EQ(zip.code, 200);
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
}

TEST_F(SiteTest, VisitsCountPageLoadsOfBrowsers) {
  const std::vector<std::pair<std::string, std::string>> nav = {
      {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"User-Agent", "browser one"}};
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> extra;
    bool navigates;
  };
  const std::vector<Case> cases = {
      {"GET", "/", {}, true},
      {"GET", "/about", {}, true},
      {"GET", "/about.html", {}, true},
      {"GET", "/docs", {}, true},  // the 301 counts as a view of the path it redirects
      {"GET", "/about", {{"User-Agent", "browser two"}}, true},
      {"HEAD", "/", {}, true},
      {"GET", "/logo.png", {}, true},
      {"GET", "/missing", {}, true},
      {"GET", "/", {{"Sec-Purpose", "prefetch"}}, true},
      {"GET", "/", {{"Sec-Fetch-Mode", "no-cors"}}, true},
      {"GET", "/", {{"Sec-Fetch-Dest", "iframe"}}, true},
      {"GET", "/", {}, false},
      {"POST", "/", {}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.navigates) headers = nav;
    for (const auto& [k, v] : c.extra) {
      std::erase_if(headers, [&](const auto& h) { return h.first == k; });
      headers.push_back({k, v});
    }
    ask(c.method, c.target, "site.example", headers);
  }
  EXPECT_EQ(slurp(dayFile("site")), R"({"people":2,"pages":{"/":1,"/about":2,"/about.html":1,"/docs":1},"from":{}})");
  struct stat st {};
  ASSERT_EQ(stat(dayFile("site").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::filesystem::path(visitsDir("ann", "site")).parent_path().filename(), "backstage");

  // Where a view came from: another site's host without its port and its www., never the site itself.
  auto from = [&](const std::string& referer, const std::string& host = "site.example") {
    auto headers = nav;
    headers.push_back({"Referer", referer});
    ask("GET", "/", host, headers);
  };
  from("https://www.example.org/links");
  from("http://example.org:8080/");
  from("https://site.example/about");
  from("https://site.example:8443/about", "site.example:443");
  from("https://www.site.example/about");
  from("not a url");
  from("/relative");
  // The same visitor at the branch's domain is the same place; at another place, counted there.
  ask("GET", "/", "dev.example", nav);
  ask("GET", "/", "other.example", nav);
  auto day = nlohmann::json::parse(slurp(dayFile("site")));
  EXPECT_EQ(day["people"], 2);
  EXPECT_EQ(day["pages"]["/"], 9);
  EXPECT_EQ(day["from"], nlohmann::json({{"example.org", 2}, {"site.example", 1}}));
  EXPECT_EQ(slurp(dayFile("other")), R"({"people":1,"pages":{"/":1},"from":{}})");
}

TEST_F(SiteTest, AVisitorIsTheirAddressAndBrowserAndCountsGoOnFromTheFile) {
  place("ann", "third");
  spit(placeDir("ann", "third") + "/index.html", "third");
  lines(PlaceLoc{"ann", "third"}, "third.example\n");
  spit(dayFile("third"), R"({"people":5,"pages":{"/":2,"/old":1},"from":{"example.org":4}})");
  auto visit = [&](const std::string& remote, const std::string& forwarded, const std::string& agent) {
    Request r = makeRequest("GET", "/");
    r.host = "third.example";
    r.remoteAddr = remote;
    r.header.set("Sec-Fetch-Mode", "navigate");
    r.header.set("Sec-Fetch-Dest", "document");
    r.header.set("User-Agent", agent);
    if (!forwarded.empty()) r.header.set("X-Forwarded-For", forwarded);
    Recorder w;
    serveDomain(w, r, "ann", "third");
    EXPECT_EQ(w.code, 200);
  };
  visit("192.0.2.1:1000", "", "a");
  visit("192.0.2.1:2000", "", "a");                     // another port: the same visitor
  visit("127.0.0.1:3000", "192.0.2.1, 10.0.0.1", "a");  // the front server names them
  visit("192.0.2.9:1000", "192.0.2.1", "a");            // a stranger's header is not believed
  visit("192.0.2.1:1000", "", "b");
  EXPECT_EQ(slurp(dayFile("third")), R"({"people":8,"pages":{"/":7,"/old":1},"from":{"example.org":4}})");
}

TEST(AnsweredWith, RemembersTheStatusItPassesOn) {
  Recorder w;
  AnsweredWith answer(w);
  EXPECT_EQ(answer.code, 200);
  answer.writeHeader(418);
  EXPECT_EQ(answer.code, 418);
  EXPECT_EQ(w.code, 418);
}

}  // namespace
}  // namespace torvane
