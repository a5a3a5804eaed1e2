// A place's readers by mail: its e-mail viewers, its people's addresses, and addresses off the service domain.
#include "accounts/readers.h"

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "places/lines.h"
#include "places/place_fixture.h"

namespace torvane {
namespace {

class MailReaders : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    PlaceFixture::SetUp();
    place("ann", "notes");
  }
  testing::ScopedEnv env;
};

TEST_F(MailReaders, ViewersByMail) {
  testing::spit(lineFile(PlaceLoc{"ann", "notes"}, ".people"),
                "ann own\nbob view\n"
                "Zed@Example.com view\n"        // an e-mail viewer, lower-cased
                "amy@example.net view\n"        // another, sorted before it
                "ed@example.org edit\n"         // another role
                "flo@example.org view later\n"  // further words after the role
                "bob@mail.example.org view\n"   // bob's own address
                "svc@torvane.test view\n"       // on the service's domain
                "notanaddress view\n");
  EXPECT_EQ(viewersByMail("ann", "notes"), (std::vector<std::string>{"amy@example.net", "zed@example.com"}));
  EXPECT_TRUE(viewersByMail("ann", "missing").empty());
}

TEST_F(MailReaders, MemberEmails) {
  share("ann", "notes", "bob view");
  share("ann", "notes", "zed@example.com view");
  testing::spit(accountFile("bob") + ".email", "Bob@Mail.Example.org\n");
  // The accounts' addresses only; an e-mail line is no account.
  EXPECT_EQ(memberEmails("ann", "notes"), (std::set<std::string>{"ann@mail.example.org", "bob@mail.example.org"}));
}

TEST_F(MailReaders, MailedElsewhere) {
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"zed@example.com", true},    {"notes.ann@torvane.test", false}, {"Notes.Ann@TORVANE.TEST", false},
      {"x@sub.torvane.test", true}, {"x@torvane.test.evil", true},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mailedElsewhere(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace torvane
