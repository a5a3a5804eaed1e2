#include "accounts/domains.h"

#include <gtest/gtest.h>

#include "accounts/mailboxes.h"
#include "accounts/people.h"
#include "places/place_fixture.h"
#include "places/place_repos.h"
#include "support/files.h"

namespace torvane {
namespace {

using testing::spit;

using DomainsOfTest = testing::PlaceFixture;

TEST_F(DomainsOfTest, HeadDomainsFirstWithTheirAliases) {
  place("ann", "site");
  commit("ann", "site");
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

TEST(Mailboxes, ServiceMailboxes) {
  struct Case {
    std::string owner, name, want;
  };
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
