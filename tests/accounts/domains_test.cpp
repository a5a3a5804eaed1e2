#include "accounts/domains.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "accounts/cloud_services.h"
#include "accounts/mailboxes.h"
#include "accounts/people.h"
#include "accounts/signin.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_dns.h"
#include "fakes/scoped_env.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;
using testing::spit;

using DomainsOfTest = testing::PlaceFixture;

TEST_F(DomainsOfTest, HeadDomainsFirstWithTheirAliases) {
  place("ann", "site");
  commit("ann", "site");
  // A false result means no error, here and for the other calls that change places.
  ASSERT_FALSE(addBranch("ann", "site@dev"));
  spit(lineFile(PlaceLoc{"ann", "site"}, ".domains"),
       "example.net dev\n"
       "Example.ORG\n"
       "news@example.org\n"
       "www.direct.example\n"
       "gone.example nobranch\n"
       "ann.localhost\n");
  // Mailboxes and lines of branches that have no folder are not served; a service subdomain and a www. name have
  // no alias of their own.
  std::vector<std::string> want = {"ann.localhost",   "example.org", "www.direct.example",
                                   "www.example.org", "example.net", "www.example.net"};
  EXPECT_EQ(domainsOf("ann", "site"), want);
  // One file serves the place and every branch of it.
  EXPECT_EQ(domainsOf("ann", "site@dev"), want);
  EXPECT_EQ(domainsOf("ann", "nothing"), std::vector<std::string>{});
}

TEST_F(DomainsOfTest, ALineOfItsOwnIsNotAnAliasAgain) {
  place("ann", "site");
  spit(lineFile(PlaceLoc{"ann", "site"}, ".domains"), "example.org\nwww.example.org\n");
  EXPECT_EQ(domainsOf("ann", "site"), (std::vector<std::string>{"example.org", "www.example.org"}));
}

// Success becomes "", a refusal becomes its code and words, such as "409 bob.torvane.test isn't
// available", and another failure starts with "error". An internal failure therefore can't match a
// row that expects a refusal, and an empty expectation means the call was accepted.
std::string said(const Err& err) {
  if (!err) return "";
  if (!err->refusal()) return "error " + err->text();
  return std::to_string(err->refusal()->code) + " " + err->refusal()->words;
}

// The service at torvane.test, its public address 203.0.113.7, and a stand-in resolver that knows where a few
// names point. ann owns "site" (with a branch dev) and "other", bob owns "blog".
class DomainsTest : public testing::PlaceFixture {
 protected:
  // The settings go in before the base SetUp, so that it and the places made after it run under
  // the test's service domain, address and resolver.
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    env.set("TORVANE_PUBLIC_IP", "203.0.113.7");
    env.set("TORVANE_DNS_RESOLVER", dns.address());
    for (const auto& [name, value] : cloud.env()) env.set(name, value);
    PlaceFixture::SetUp();
    // The public address comes second in the answer, so a check that looked at the first address
    // alone would fail for these names.
    for (std::string name : {"here.example", "ann-site.example", "taken.example", "example.org", "example.net"})
      dns.set(name, {"198.51.100.1", "203.0.113.7"});
    // This name has no address set for it directly; it points here through here.example.
    dns.alias("alias.example", "here.example");
    // Neither address is the public one, so this name resolves and still doesn't point here.
    // unknown.example, used further down, is never given to the resolver.
    dns.set("elsewhere.example", {"198.51.100.1", "2001:db8::7"});
    place("ann", "site");
    commit("ann", "site");
    ASSERT_FALSE(addBranch("ann", "site@dev"));
    place("ann", "other");
    place("bob", "blog");
    // Gives carl the right to edit without owning the place, which the test of who may change
    // which lines relies on.
    share("ann", "site", "carl edit");
  }
  // The map outlives a single fixture, so the change is reported once the base has torn down;
  // otherwise the next test could read names from places of this one.
  void TearDown() override {
    PlaceFixture::TearDown();
    domainsChanged();
  }
  // Writing the file directly skips the checks of domainsMoved and tells nobody, so the change
  // must be reported here. This also lets tests set up lines that a judged write would refuse.
  void domains(const PlaceLoc& at, const std::string& text) {
    spit(lineFile(at, ".domains"), text);
    domainsChanged();
  }
  // The served map as "key owner/name" lines.
  std::vector<std::string> map() {
    // The expected lists are in key order, so comparisons depend on the map being walked that way.
    // The instance place has neither owner nor name and prints as "/".
    std::vector<std::string> out;
    for (const auto& [key, at] : served()->keys) out.push_back(key + " " + at.owner + "/" + at.name);
    return out;
  }

  testing::ScopedEnv env;
  testing::FakeDns dns;
  testing::FakeCloud cloud;
  // An empty name stands for ann's own space, and an empty owner and name together for the
  // instance place.
  const PlaceLoc site{"ann", "site"}, other{"ann", "other"}, blog{"bob", "blog"}, space{"ann", ""}, instance{};
};

TEST_F(DomainsTest, ValidDomainTable) {
  struct Case {
    std::string domain;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.org", true},
      {"a-b.Example.ORG", true},
      {"x.torvane.test", true},
      {"nodot", false},
      {".lead.example", false},
      {"trail.example.", false},
      {"two..dots.example", false},
      {"under_score.example", false},
      {"sp ace.example", false},
      {"torvane.test", false},
      {"www.torvane.test", false},
      {"", false},
      {std::string(249, 'a') + ".org", true},
      {std::string(250, 'a') + ".org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validDomain(c.domain), c.want) << c.domain;
}

// A domain outside the service domain gets true here, as this check has nothing to say about it.
// anntorvane.test shows that the ending must match from a dot on, not just by its letters.
TEST_F(DomainsTest, SubdomainAllowedTable) {
  struct Case {
    std::string owner, domain;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ann", "ann.torvane.test", true},                                        // the owner's own name
      {"bob", "ann.torvane.test", false},                                       // another account's
      {"ann", "free.torvane.test", true},                                       // no account, not reserved: anyone's
      {"bob", "free.torvane.test", true},  {"ann", "api.torvane.test", false},  // reserved
      {"ann", "www.torvane.test", false},  {"ann", "claude.torvane.test", false},
      {"ann", "a.b.torvane.test", false},   // a dot before the service domain
      {"ann", "edit.torvane.test", false},  // no account name at all
      {"ann", "example.org", true},         // not a service subdomain
      {"ann", "anntorvane.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(subdomainAllowed(c.owner, c.domain), c.want) << c.owner << " " << c.domain;
}

// Each row passes its own old and new text, so no row depends on what an earlier one was allowed.
// Ownership by other places comes from the two files written first.
TEST_F(DomainsTest, DomainsMovedRefusalTable) {
  domains(blog, "taken.example\n");
  domains(site, "ann-site.example dev\n");
  // The mail service's own answer is passed on: until it has verified the domain, the records to add.
  std::string mailService =
      "409 to write from here.example, add at its DNS, then put the line again once Amazon sees them, "
      "within hours, at most three days:";
  ASSERT_TRUE(mayWriteFrom("here.example").has_value());
  for (const std::string& t : cloud.dkimTokens("here.example"))
    mailService += "\n" + t + "._domainkey.here.example CNAME " + t + ".dkim.fake.test";
  // old and now are the whole text before and after the change; want is in the form said gives,
  // empty when the change is accepted.
  struct Case {
    PlaceLoc at;
    std::string old, now, want;
  };
  const std::vector<Case> cases = {
      {site, "", "nodot\n", "400 nodot isn't a domain"},
      {site, "", ".lead.example\n", "400 .lead.example isn't a domain"},
      {site, "", "trail.example.\n", "400 trail.example. isn't a domain"},
      {site, "", "two..dots.example\n", "400 two..dots.example isn't a domain"},
      {site, "", "torvane.test\n", "400 torvane.test isn't a domain"},
      {site, "", "WWW.torvane.test\n", "400 www.torvane.test isn't a domain"},
      {space, "", "here.example\n", "400 here.example isn't a domain"},
      {instance, "", "here.example\n", "400 here.example isn't a domain"},
      {site, "", "ann.torvane.test\n", ""},
      {site, "", "free.torvane.test dev\n", ""},
      {site, "", "bob.torvane.test\n", "409 bob.torvane.test isn't available"},
      {site, "", "api.torvane.test\n", "409 api.torvane.test isn't available"},
      {site, "", "a.b.torvane.test\n", "409 a.b.torvane.test isn't available"},
      {site, "", "here.example\n", ""},
      {site, "", "alias.example\n", ""},
      {site, "", "elsewhere.example\n", "409 point elsewhere.example at 203.0.113.7 first"},
      {site, "", "unknown.example\n", "409 point unknown.example at 203.0.113.7 first"},
      {site, "", "taken.example\n", "409 taken.example serves another place"},
      {site, "", "www.taken.example\n", "409 www.taken.example serves another place"},
      // A branch of the same place serves it: the place may move the line.
      {site, "ann-site.example dev\n", "ann-site.example\n", ""},
      {other, "", "ann-site.example\n", "409 ann-site.example serves another place"},
      // Only new and changed lines are judged; removed lines pass.
      {site, "elsewhere.example\n", "elsewhere.example\nhere.example\n", ""},
      {site, "elsewhere.example\n", "elsewhere.example dev\n", "409 point elsewhere.example at 203.0.113.7 first"},
      {site, "elsewhere.example\nbob.torvane.test\n", "", ""},
      // The first refusal ends the write.
      {site, "", "here.example\nnodot\n", "400 nodot isn't a domain"},
      // Mailboxes at custom domains: the domain served here first, then the mail service's word.
      {site, "", "news@here.example\n", "409 news@here.example needs here.example served here first"},
      {site, "", "news@here.example\nhere.example\n", mailService},
      {site, "here.example\n", "here.example\nnews@here.example\n", mailService},
      {site, "", "n!ws@here.example\nhere.example\n", "409 n!ws@here.example needs here.example served here first"},
      {site, "", "x@ann.torvane.test\nann.torvane.test\n",
       "409 x@ann.torvane.test needs ann.torvane.test served here first"},
      {space, "", "x@here.example\n", "409 x@here.example needs here.example served here first"},
      {other, "", "x@taken.example\n", "409 x@taken.example needs taken.example served here first"},
      // Mailboxes at the service domain: the instance place's alone, never an account's name.
      {site, "", "news@torvane.test\n", "409 news@torvane.test isn't available"},
      {space, "", "news@torvane.test\n", "409 news@torvane.test isn't available"},
      {instance, "", "news@torvane.test\n", ""},
      {instance, "", "ann@torvane.test\n", "409 ann@torvane.test isn't available"},
      {instance, "", "api@torvane.test\n", "409 api@torvane.test isn't available"},
      {instance, "", "a.b@torvane.test\n", "409 a.b@torvane.test isn't available"},
  };
  // The place and the new text are printed on failure, as many rows share the same place.
  for (const auto& c : cases)
    EXPECT_EQ(said(domainsMoved(c.at.owner, c.at.name, c.old, c.now)), c.want)
        << c.at.owner << "/" << c.at.name << ": " << c.now;
  // Once verified, the place may write from it.
  cloud.verify("here.example");
  // This must follow the table, whose mail rows expect the domain to be unverified. The same text
  // that got the list of records is now accepted.
  EXPECT_EQ(said(domainsMoved(site.owner, site.name, "", "news@here.example\nhere.example\n")), "");
  // Unchanged lines are not asked about again: only the new one was looked up.
  auto asked = dns.asked();
  // Four rows hold elsewhere.example. The row that adds it and the row that moves it to dev look
  // it up, which makes 2; the row that keeps it and the row that removes it don't.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "elsewhere.example A"), 2);
}

// With no address to compare against, the answer is no before any lookup, hence the empty list of
// questions at the end. The refusal has two spaces where the address would stand. A service
// subdomain is still accepted.
TEST_F(DomainsTest, WithoutThePublicAddressNoCustomDomainPointsHere) {
  env.set("TORVANE_PUBLIC_IP", "");
  initPaths();
  EXPECT_FALSE(domainPointsHere("here.example"));
  EXPECT_EQ(said(domainsMoved("ann", "site", "", "here.example\n")), "409 point here.example at  first");
  EXPECT_EQ(said(domainsMoved("ann", "site", "", "ann.torvane.test\n")), "");
  EXPECT_TRUE(dns.asked().empty());
}

// The lower bound shows that the resolver was really waited for, the upper bound that a silent one
// holds the caller for under three seconds. The failure isn't remembered: the same name points
// here as soon as the resolver answers again.
TEST_F(DomainsTest, ASilentResolverIsADomainThatDoesNotPointHere) {
  dns.silence(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(domainPointsHere("here.example"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  dns.silence(false);
  EXPECT_TRUE(domainPointsHere("here.example"));
  EXPECT_TRUE(domainPointsHere("alias.example"));
}

TEST_F(DomainsTest, TheServedMapWithAliasesBranchesAndLaterPlaces) {
  domains(instance, "news@torvane.test\n");
  // waits.example names a branch that doesn't exist yet, so neither it nor its alias is in the
  // first map.
  domains(site, "news@example.org\nann.torvane.test\nexample.org\nexample.net dev\nwaits.example nobranch\n");
  domains(other, "www.example.org\n");
  domains(blog, "example.net\n");
  // A line wins over another place's alias; of two lines, the later place in the walk wins, and so does its
  // alias; a branch line counts only while the branch is there.
  EXPECT_EQ(map(), (std::vector<std::string>{"ann.torvane.test ann/site", "example.net bob/blog",
                                             "example.org ann/site", "news@example.org ann/site", "news@torvane.test /",
                                             "www.example.net bob/blog", "www.example.org ann/other"}));
  // The map is kept while nothing says it changed; places moving or going say so.
  ASSERT_FALSE(addBranch("ann", "site@nobranch"));
  // Still the 7 keys of the old map: adding the branch alone doesn't rebuild it. waits.example and
  // its alias show up after the rename, which makes 9.
  EXPECT_EQ(map().size(), 7u);
  ASSERT_FALSE(renamePlace("bob", "blog", "log"));
  EXPECT_EQ(map(), (std::vector<std::string>{"ann.torvane.test ann/site", "example.net bob/log", "example.org ann/site",
                                             "news@example.org ann/site", "news@torvane.test /",
                                             "waits.example ann/site@nobranch", "www.example.net bob/log",
                                             "www.example.org ann/other", "www.waits.example ann/site@nobranch"}));
  // With the later place gone, example.net and its alias fall back to ann/site@dev, whose line was
  // there all along.
  ASSERT_FALSE(deletePlace("bob", "log"));
  EXPECT_EQ(map(), (std::vector<std::string>{"ann.torvane.test ann/site", "example.net ann/site@dev",
                                             "example.org ann/site", "news@example.org ann/site", "news@torvane.test /",
                                             "waits.example ann/site@nobranch", "www.example.net ann/site@dev",
                                             "www.example.org ann/other", "www.waits.example ann/site@nobranch"}));
}

TEST_F(DomainsTest, DomainsOfGivesTheHeadFirstThenTheBranches) {
  // example.net sorts before example.org, so finding it last shows that the branch decides the
  // order ahead of the name.
  domains(site, "example.org\nexample.net dev\n");
  EXPECT_EQ(domainsOf("ann", "site"),
            (std::vector<std::string>{"example.org", "www.example.org", "example.net", "www.example.net"}));
  EXPECT_EQ(domainsOf("ann", "site@dev"), domainsOf("ann", "site"));
  // A later place that takes a domain takes it from this one's list too.
  domains(blog, "example.org\n");
  EXPECT_EQ(domainsOf("ann", "site"), (std::vector<std::string>{"example.net", "www.example.net"}));
  EXPECT_EQ(domainsOf("bob", "blog"), (std::vector<std::string>{"example.org", "www.example.org"}));
}

TEST_F(DomainsTest, SayingLinesWritesThemAndServesThemAtOnce) {
  EXPECT_TRUE(map().empty());
  // An editor changes domain lines; mailbox lines are the owner's.
  ASSERT_EQ(said(domainsSaid("carl", "ann", "site", {{"here.example", "here.example"}})), "");
  // An editor gets the words for a missing path, not a refusal that names the mailbox, and the
  // same for removing a mailbox that isn't there.
  EXPECT_EQ(said(domainsSaid("carl", "ann", "site", {{"box@here.example", "box@here.example"}})), "404 no such path");
  EXPECT_EQ(said(domainsSaid("carl", "ann", "site", {{"box@here.example", ""}})), "404 no such path");
  // Said at the branch, the line still lands in the place's one file. It was added second but is
  // stored first, so the file is kept sorted. The map follows without the test reporting a change.
  ASSERT_EQ(said(domainsSaid("ann", "ann", "site@dev", {{"ann.torvane.test", "ann.torvane.test dev"}})), "");
  EXPECT_EQ(slurp(lineFile(site, ".domains")), "ann.torvane.test dev\nhere.example\n");
  EXPECT_EQ(map(), (std::vector<std::string>{"ann.torvane.test ann/site@dev", "here.example ann/site",
                                             "www.here.example ann/site"}));
  // A refused write leaves the file and the map as they were.
  EXPECT_EQ(said(domainsSaid("ann", "ann", "site", {{"here.example", ""}, {"bob.torvane.test", "bob.torvane.test"}})),
            "409 bob.torvane.test isn't available");
  EXPECT_EQ(slurp(lineFile(site, ".domains")), "ann.torvane.test dev\nhere.example\n");
  // Removing the last lines deletes the file instead of leaving an empty one.
  ASSERT_EQ(said(domainsSaid("ann", "ann", "site", {{"here.example", ""}, {"ann.torvane.test", ""}})), "");
  EXPECT_FALSE(std::filesystem::exists(lineFile(site, ".domains")));
  EXPECT_TRUE(map().empty());
  // The instance place's mailbox keeps the account name it would be.
  spit(lineFile(instance, ".people"), "root own\n");
  // Checked before the mailbox exists, so that the true below can be put down to the mailbox
  // alone.
  ASSERT_FALSE(nameReserved("news"));
  ASSERT_EQ(said(domainsSaid("root", "", "", {{"news@torvane.test", "news@torvane.test"}})), "");
  EXPECT_TRUE(nameReserved("news"));
  EXPECT_EQ(said(domainsSaid("ann", "", "", {{"more@torvane.test", "more@torvane.test"}})), "404 no such path");
}

// hidden has a domain but no public share, so it must not appear. Addresses are built on the
// service domain even for places with a domain of their own. An owner's page comes once, just
// ahead of that owner's newest place, which is why /ann isn't repeated before zeta.
TEST_F(DomainsTest, TheSitemapListsPublicPlacesNewestFirst) {
  place("ann", "zeta");
  place("ann", "hidden");
  for (const auto& at : {site, blog, PlaceLoc{"ann", "zeta"}}) share(at.owner, at.name, "* view");
  domains(site, "here.example\n");
  domains(blog, "taken.example\n");
  domains(PlaceLoc{"ann", "zeta"}, "zeta.torvane.test\n");
  domains(PlaceLoc{"ann", "hidden"}, "hidden.torvane.test\n");
  // Sets the folder's modification time, from which lastmod and the order come. It is called after
  // the lines are written, since creating a file in a folder moves that folder's time. A failed
  // assertion leaves the lambda, not the test.
  auto at = [](const std::string& owner, const std::string& name, time_t when) {
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(placeDir(owner, name).c_str(), times), 0);
  };
  // The three times are noon UTC on successive days, so a moderate time zone offset wouldn't
  // change the expected date.
  at("ann", "zeta", 1709640000);  // 2024-03-05
  at("bob", "blog", 1709726400);  // 2024-03-06
  at("ann", "site", 1709812800);  // 2024-03-07
  Recorder w;
  auto r = makeRequest("GET", "/sitemap.xml");
  handleSitemap(w, r);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(w.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "<url><loc>https://torvane.test/ann</loc></url>\n"
            "<url><loc>https://torvane.test/ann/site</loc><lastmod>2024-03-07</lastmod></url>\n"
            "<url><loc>https://torvane.test/bob</loc></url>\n"
            "<url><loc>https://torvane.test/bob/blog</loc><lastmod>2024-03-06</lastmod></url>\n"
            "<url><loc>https://torvane.test/ann/zeta</loc><lastmod>2024-03-05</lastmod></url>\n"
            "</urlset>\n");
  // What goes between the tags is escaped, whatever the service domain's setting holds.
  env.set("TORVANE_SERVICE_DOMAIN", "a&b<c>.test");
  Recorder escaped;
  // The same request gives new addresses, so the service domain is read when the sitemap is made,
  // not kept from the first call.
  handleSitemap(escaped, r);
  EXPECT_NE(escaped.body.find("<loc>https://a&amp;b&lt;c&gt;.test/ann/site</loc>"), std::string::npos) << escaped.body;
  EXPECT_EQ(escaped.body.find("a&b"), std::string::npos);
}

// The place's name goes before the owner's, lowercased and with its dots kept, so my.site of ann
// becomes my.site.ann. A branch, a name with a leading dot, a missing owner or an owner with a
// space gets no mailbox, shown by an empty string.
TEST(Mailboxes, ServiceMailboxes) {
  struct Case {
    std::string owner, name, want;
  };
  // No fixture sets the service domain here, so the variable is cleared to get the default,
  // localhost.
  unsetenv("TORVANE_SERVICE_DOMAIN");
  const std::vector<Case> cases = {
      {"ann", "", "ann@localhost"},
      {"ann", "Notes", "notes.ann@localhost"},
      {"ann", "my.site", "my.site.ann@localhost"},
      {"ann", "notes@dev", ""},
      {"ann", ".hidden", ""},
      {"", "", ""},
      {"", "notes", ""},
      {"a b", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zullMailbox(c.owner, c.name), c.want) << c.owner << "/" << c.name;
}

}  // namespace
}  // namespace torvane
