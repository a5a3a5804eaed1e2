// A place's domains on the real program: lines written through the share endpoint and as a whole file, checked
// against a stand-in public resolver, served as a site with its visits counted, answered to the front server's
// certificate question, and followed when the place is renamed or deleted.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "accounts/custom_domains.h"
#include "e2e/served.h"
#include "fakes/fake_dns.h"
#include "places/lines.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;
using testing::slurp;

class DomainsOverHTTP : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("site", siteID));
    made.push_back(siteID);
    testing::spit(placeDir("ann", "site") + "/index.html", "home\n");
    testing::spit(placeDir("ann", "site") + "/docs/index.html", "docs\n");
    share("ann", "site", "carl edit");
    extraEnv = {{"TORVANE_SERVICE_DOMAIN", "torvane.test"},
                {"TORVANE_PUBLIC_IP", "203.0.113.7"},
                {"TORVANE_DNS_RESOLVER", dns.address()}};
  }

  std::string at(const std::string& person, const std::string& rest) {
    return "/" + keyOf(person) + "/" + siteID + "/" + rest;
  }
  Answer put(const std::string& person, const std::string& rest, const std::string& body = "") {
    return fetch(port, "PUT", at(person, rest), "", body);
  }
  Answer onHost(const std::string& host, const std::string& method, const std::string& path,
                const std::string& headers = "") {
    return fetch(port, method, path, "Host: " + host + "\r\n" + headers);
  }
  int caddyAsks(const std::string& domain) { return fetch(port, "GET", "/caddy/ask?domain=" + domain).status; }
  std::string domains() { return slurp(lineFile(PlaceLoc{"ann", "site"}, ".domains")); }

  testing::FakeDns dns;
  const std::string siteID = "7c0d5e1f-2a3b-4c5d-8e6f-9a0b1c2d3e4f";
};

TEST_F(DomainsOverHTTP, ADomainThatPointsHereServesThePlaceAsASite) {
  start();
  EXPECT_EQ(onHost("site.example", "GET", "/").body.find("home"), std::string::npos);
  EXPECT_EQ(caddyAsks("site.example"), 404);

  Answer early = put("ann", ".domains/site.example");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "point site.example at 203.0.113.7 first\n");
  dns.set("site.example", {"203.0.113.7"});
  Answer written = put("carl", ".domains/Site.Example");
  ASSERT_EQ(written.status, 204) << written.body;
  EXPECT_EQ(domains(), "site.example\n");
  EXPECT_EQ(caddyAsks("site.example"), 200);
  EXPECT_EQ(caddyAsks("www.site.example:443"), 200);
  EXPECT_EQ(caddyAsks("torvane.test"), 200);
  EXPECT_EQ(caddyAsks("nobody.example"), 404);

  Answer home = onHost("site.example", "GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "home\n");
  EXPECT_EQ(home.header("access-control-allow-origin"), "*");
  EXPECT_EQ(onHost("www.site.example:3000", "GET", "/docs/").body, "docs\n");
  // The redirect is built from the clean path: it never names another host.
  for (std::string path : {"/docs", "//docs", "///docs"}) {
    Answer moved = onHost("site.example", "GET", path + "?a=1");
    EXPECT_EQ(moved.status, 301) << path;
    EXPECT_EQ(moved.header("location"), "/docs/?a=1") << path;
  }
  EXPECT_EQ(onHost("site.example", "GET", "/.people").status, 404);
  EXPECT_EQ(onHost("site.example", "PUT", "/page.html").status, 405);
  // The site answers even a place path itself: no CORS answer of the service's routes.
  Answer options = onHost("site.example", "OPTIONS", at("ann", "index.html"));
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.header("access-control-allow-headers"), "");
  Answer bad = onHost("site.example/../x", "GET", "/");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "400 Bad Request: malformed Host header\n");

  // A page load of a browser is a visit; its assets and HEAD are not.
  std::string browser = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nUser-Agent: test\r\n";
  onHost("site.example", "GET", "/", browser);
  onHost("site.example", "HEAD", "/", browser);
  onHost("site.example", "GET", "/docs/", browser + "Referer: https://www.example.org/\r\n");
  onHost("site.example", "GET", "/logo.png", browser);
  std::string day = visitsDir("ann", "site") + "/" + todayUTC() + ".json";
  EXPECT_EQ(slurp(day), R"({"people":1,"pages":{"/":1,"/docs/":1},"from":{"example.org":1}})");

  // The line goes, and with it the site and its certificate.
  ASSERT_EQ(fetch(port, "DELETE", at("carl", ".domains/site.example")).status, 204);
  EXPECT_EQ(caddyAsks("site.example"), 404);
  EXPECT_NE(onHost("site.example", "GET", "/").body, "home\n");
}

TEST_F(DomainsOverHTTP, ServiceSubdomainsWholeFilesAndMailboxes) {
  start();
  ASSERT_EQ(put("ann", ".domains/ann.torvane.test").status, 204);
  EXPECT_EQ(onHost("ann.torvane.test", "GET", "/").body, "home\n");
  EXPECT_EQ(caddyAsks("ann.torvane.test"), 200);
  // No www. alias of a service subdomain.
  EXPECT_EQ(caddyAsks("www.ann.torvane.test"), 404);
  Answer theirs = put("ann", ".domains/bob.torvane.test");
  EXPECT_EQ(theirs.status, 409);
  EXPECT_EQ(theirs.body, "bob.torvane.test isn't available\n");
  Answer dotless = put("ann", ".domains/nodot");
  EXPECT_EQ(dotless.status, 400);
  EXPECT_EQ(dotless.body, "nodot isn't a domain\n");

  // A whole file is its line changes: one refused line and nothing is written.
  dns.set("site.example", {"203.0.113.7"});
  Answer refused = put("ann", ".domains", "ann.torvane.test\nsite.example\nelsewhere.example\n");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "point elsewhere.example at 203.0.113.7 first\n");
  EXPECT_EQ(domains(), "ann.torvane.test\n");
  ASSERT_EQ(put("ann", ".domains", "site.example\nann.torvane.test\n").status, 204);
  EXPECT_EQ(domains(), "ann.torvane.test\nsite.example\n");
  EXPECT_EQ(onHost("site.example", "GET", "/").body, "home\n");

  // A mailbox line is the owner's, and one at a custom domain needs the domain served here.
  Answer editor = put("carl", ".domains/box@site.example");
  EXPECT_EQ(editor.status, 404);
  EXPECT_EQ(editor.body, "no such path\n");
  Answer unserved = put("ann", ".domains/box@other.example");
  EXPECT_EQ(unserved.status, 409);
  EXPECT_EQ(unserved.body, "box@other.example needs other.example served here first\n");
  // A mailbox is never a host, as a name or as a certificate.
  EXPECT_EQ(caddyAsks("box@site.example"), 404);
}

TEST_F(DomainsOverHTTP, ARenamedPlaceKeepsItsDomainsAndADeletedOneLosesThem) {
  dns.set("site.example", {"203.0.113.7"});
  start();
  ASSERT_EQ(put("ann", ".domains/site.example").status, 204);
  EXPECT_EQ(onHost("site.example", "GET", "/").body, "home\n");

  Answer moved = fetch(port, "MOVE", "/" + keyOf("ann") + "/@ann/site", "", "renamed");
  ASSERT_EQ(moved.status, 204) << moved.body;
  Answer after = onHost("site.example", "GET", "/");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "home\n");
  EXPECT_EQ(caddyAsks("site.example"), 200);

  Answer gone =
      fetch(port, "DELETE", "/" + keyOf("ann") + "/@ann/renamed", "Cookie: zull=token-ann\r\nTyped: renamed\r\n");
  ASSERT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(caddyAsks("site.example"), 404);
  EXPECT_NE(onHost("site.example", "GET", "/").body, "home\n");
}

TEST_F(DomainsOverHTTP, TheSitemapListsPublicPlaces) {
  dns.set("site.example", {"203.0.113.7"});
  share("ann", "site", "* view");
  start();
  ASSERT_EQ(put("ann", ".domains/site.example").status, 204);
  Answer map = fetch(port, "GET", "/sitemap.xml");
  EXPECT_EQ(map.status, 200);
  EXPECT_EQ(map.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_NE(map.body.find("<url><loc>https://torvane.test/ann</loc></url>\n"
                          "<url><loc>https://torvane.test/ann/site</loc><lastmod>" +
                          todayUTC() + "</lastmod></url>\n"),
            std::string::npos)
      << map.body;
  EXPECT_EQ(fetch(port, "HEAD", "/sitemap.xml").status, 200);
}

}  // namespace
}  // namespace torvane
