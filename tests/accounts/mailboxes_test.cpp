// Mailboxes both ways: the address a place sends from and the place an address reaches, the Reply-To of custom
// mailboxes, the chat a reply answers, and letters that leave through a stand-in SMTP server.
#include "accounts/mailboxes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/domains.h"
#include "accounts/letters.h"
#include "accounts/smtp.h"
#include "fakes/fake_smtp.h"
#include "fakes/scoped_env.h"
#include "places/lines.h"
#include "places/place_fixture.h"

namespace torvane {
namespace {

class MailboxTables : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    env.unset("TORVANE_SENDER");
    PlaceFixture::SetUp();
    place("ann", "Site");
    place("ann", "notes");
    place("bob", "blog");
    std::filesystem::create_directories(placeDir("bob", "blog") + "/.git/trees/dev");
    domains("", "", "hello@example.net\nhelp@torvane.test\n");
    domains("ann", "", "me@ann.example\n");
    domains("ann", "Site",
            "site.example.org\nzed@site.example.org\ninfo@site.example.org\nnews@site.example.org gone\n"
            "shared@both.example\n");
    domains("bob", "blog", "blog.example.com\npost@blog.example.com dev\nshared@both.example\n");
  }
  void domains(const std::string& owner, const std::string& name, const std::string& text) {
    testing::spit(lineFile(PlaceLoc{owner, name}, ".domains"), text);
    domainsChanged();  // written behind the line writer's back
  }
  testing::ScopedEnv env;
};

TEST_F(MailboxTables, TheServedMailboxes) {
  std::map<std::string, PlaceLoc> want{
      {"hello@example.net", {"", ""}},
      {"help@torvane.test", {"", ""}},
      {"me@ann.example", {"ann", ""}},
      {"info@site.example.org", {"ann", "Site"}},
      {"zed@site.example.org", {"ann", "Site"}},
      // A later place overwrites an earlier one; a branch line counts while its branch is there.
      {"shared@both.example", {"bob", "blog"}},
      {"post@blog.example.com", {"bob", "blog@dev"}},
  };
  EXPECT_EQ(servedMailboxes(), want);
}

TEST_F(MailboxTables, PlaceMailbox) {
  struct Case {
    std::string owner, name, want;
  } cases[] = {
      {"ann", "Site", "info@site.example.org"},  // the lowest of its two
      {"ann", "notes", "notes.ann@torvane.test"},
      // The line it took over from an earlier place; its branch's lower one is the branch's own.
      {"bob", "blog", "shared@both.example"},
      {"bob", "blog@dev", "post@blog.example.com"},
      {"ann", "", "me@ann.example"},
      {"carl", "", "carl@torvane.test"},
      {"", "", "hello@example.net"},
  };
  for (const Case& c : cases) EXPECT_EQ(placeMailbox(c.owner, c.name), c.want) << c.owner << "/" << c.name;
  EXPECT_EQ(mailFrom(), "hello@example.net");
  domains("bob", "blog", "blog.example.com\npost@blog.example.com dev\n");
  EXPECT_EQ(placeMailbox("bob", "blog"), "blog.bob@torvane.test");

  // Without mailbox lines the instance place has no mailbox of its own.
  std::filesystem::remove(lineFile(PlaceLoc{}, ".domains"));
  domainsChanged();
  EXPECT_EQ(placeMailbox("", ""), "");
  EXPECT_EQ(mailFrom(), "mail@torvane.test");
  env.set("TORVANE_SENDER", "service@torvane.test");
  EXPECT_EQ(mailFrom(), "service@torvane.test");
}

TEST_F(MailboxTables, ReplyTo) {
  struct Case {
    std::string from, want;
  } cases[] = {
      {"info@site.example.org", "site.ann@torvane.test"},
      {"  Info@Site.Example.ORG ", "site.ann@torvane.test"},
      {"post@blog.example.com", "blog.bob@torvane.test"},  // the branch's place
      {"me@ann.example", "ann@torvane.test"},
      {"hello@example.net", ""},  // the instance place has no service mailbox
      {"help@torvane.test", ""},
      {"notes.ann@torvane.test", ""},
      {"nobody@site.example.org", ""},
      {"no-domain", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replyTo(c.from), c.want) << c.from;
}

TEST_F(MailboxTables, PlaceOfMailbox) {
  struct Case {
    std::string address, owner, name;
    bool found;
  } cases[] = {
      {"site.ann@torvane.test", "ann", "Site", true},
      {"SITE.Ann+news@Torvane.Test", "ann", "Site", true},
      {"notes.ann@torvane.test", "ann", "notes", true},
      {"ann@torvane.test", "ann", "", true},
      {"ann+x@torvane.test", "ann", "", true},
      {"dora@torvane.test", "dora", "", false},
      {".site.ann@torvane.test", "", "", false},
      {"missing.ann@torvane.test", "", "", false},
      {"site.dora@torvane.test", "", "", false},
      {"info@site.example.org", "ann", "Site", true},
      {"Info+a@site.example.org", "ann", "Site", true},
      {"post@blog.example.com", "bob", "blog", true},
      {"help@torvane.test", "", "", true},   // the instance place's own line
      {"me@ann.example", "ann", "", false},  // a custom mailbox of an account space
      {"hello@example.net", "", "", false},  // and of the instance place
      {"nobody@site.example.org", "", "", false},
      {"news@site.example.org", "", "", false},  // its branch is not there
      {"no-at-all", "", "", false},
  };
  for (const Case& c : cases) {
    MailboxPlace got = placeOfMailbox(c.address);
    EXPECT_EQ(got.owner, c.owner) << c.address;
    EXPECT_EQ(got.name, c.name) << c.address;
    EXPECT_EQ(got.found, c.found) << c.address;
  }
  // Both ways: every place's own mailbox leads back to it.
  for (PlaceLoc at : {PlaceLoc{"ann", "Site"}, PlaceLoc{"ann", "notes"}, PlaceLoc{"bob", "blog"}, PlaceLoc{"carl", ""},
                      PlaceLoc{"ann", ""}}) {
    for (std::string address : {placeMailbox(at.owner, at.name), zullMailbox(at.owner, at.name)}) {
      MailboxPlace back = placeOfMailbox(address);
      bool accountLine = at.name.empty() && address != zullMailbox(at.owner, at.name);
      EXPECT_EQ(back.found, !accountLine) << address;
      EXPECT_EQ(back.owner + "/" + back.name, at.owner + "/" + at.name) << address;
    }
  }
}

// What is kept of an owner's folder between letters follows the folder: a place made, named anew or removed
// since, and a folder that has become a place since, are found as a fresh look would find them.
TEST_F(MailboxTables, PlaceOfMailboxFollowsTheOwnersFolder) {
  namespace fs = std::filesystem;
  const std::string address = "garden.ann@torvane.test", space = reposRoot() + "/ann";
  auto found = [&] {
    MailboxPlace got = placeOfMailbox(address);
    return got.found ? got.owner + "/" + got.name : std::string("(none)");
  };
  // Past the clock's tick, so that what was read is kept.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  EXPECT_EQ(found(), "(none)");
  fs::create_directories(space + "/Garden");
  settle();
  EXPECT_EQ(found(), "(none)");  // a folder, not yet a place
  fs::create_directories(space + "/Garden/.git");
  EXPECT_EQ(found(), "ann/Garden");
  settle();
  EXPECT_EQ(found(), "ann/Garden");
  fs::rename(space + "/Garden", space + "/GARDEN");
  EXPECT_EQ(found(), "ann/GARDEN");
  settle();
  EXPECT_EQ(found(), "ann/GARDEN");
  fs::remove_all(space + "/GARDEN");
  EXPECT_EQ(found(), "(none)");
}

TEST_F(MailboxTables, ChatOfLetter) {
  struct Case {
    std::string inReplyTo, references, want;
  } cases[] = {
      {"", "<foreign@mail.example.com> <chat1@torvane.test>", "chat1"},
      {"chat2@torvane.test", "", "chat2"},
      {"<foreign@mail.example.com>", "<chat3@torvane.test>", "chat3"},
      {"<a@torvane.test>", "<b@torvane.test>", "a"},
      {"", "<<c@torvane.test>>", "c"},
      {"", "<chat4@Torvane.Test>", ""},
      {"", "<.bad@torvane.test> <x@y@torvane.test> <@torvane.test>", ""},
      {"", "<chat5@torvane.test.example>", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Headers h;
    if (!c.inReplyTo.empty()) h.set("In-Reply-To", c.inReplyTo);
    if (!c.references.empty()) h.set("References", c.references);
    EXPECT_EQ(chatOfLetter(h), c.want) << c.inReplyTo << " | " << c.references;
  }
}

TEST_F(MailboxTables, Exists) {
  EXPECT_TRUE(exists("", ""));
  EXPECT_TRUE(exists("ann", ""));
  EXPECT_FALSE(exists("dora", ""));
  EXPECT_TRUE(exists("ann", "Site"));
  EXPECT_FALSE(exists("ann", "gone"));
  EXPECT_FALSE(exists("dora", "Site"));
}

// A place's letter through SMTP to a stand-in server: sent from its custom mailbox, asking for replies at its
// service mailbox; one from a place without mailbox lines asks for nothing.
TEST_F(MailboxTables, LettersFromAPlaceCarryItsMailbox) {
  testing::FakeSmtp smtp({});
  env.set("SMTP_HOST", "127.0.0.1");
  env.set("SMTP_PORT", std::to_string(smtp.port()));
  env.set("SMTP_USER", "torvane");
  env.set("SMTP_PASS", "local");
  setMailSender(smtpSend);
  Letter letter;
  letter.text = crlfLines({"hello"});
  ASSERT_FALSE(sendLetter("Ann", placeMailbox("ann", "Site"), "reader@mail.example.org", "news", letter));
  ASSERT_FALSE(sendLetter("Ann", placeMailbox("ann", "notes"), "reader@mail.example.org", "notes", letter));
  ASSERT_FALSE(sendLetter("torvane", mailFrom(), "reader@mail.example.org", "code", letter));
  auto sessions = smtp.sessions(3);
  ASSERT_EQ(sessions.size(), 3u);
  auto head = [](const std::string& message) { return message.substr(0, message.find("\r\nContent-Type")); };
  auto mailFromLine = [](const testing::SmtpSession& s) {
    for (const auto& l : s.lines)
      if (l.text.rfind("MAIL FROM:", 0) == 0) return l.text;
    return std::string();
  };
  EXPECT_EQ(mailFromLine(sessions[0]), "MAIL FROM:<info@site.example.org>");
  EXPECT_EQ(mailFromLine(sessions[2]), "MAIL FROM:<hello@example.net>");
  EXPECT_EQ(head(sessions[0].message()).substr(0, head(sessions[0].message()).find("\r\nDate:")),
            "From: \"Ann\" <info@site.example.org>\r\nReply-To: site.ann@torvane.test\r\n"
            "To: reader@mail.example.org\r\nSubject: news");
  EXPECT_EQ(head(sessions[1].message()).substr(0, head(sessions[1].message()).find("\r\nDate:")),
            "From: \"Ann\" <notes.ann@torvane.test>\r\nTo: reader@mail.example.org\r\nSubject: notes");
  EXPECT_EQ(head(sessions[2].message()).substr(0, head(sessions[2].message()).find("\r\nDate:")),
            "From: \"torvane\" <hello@example.net>\r\nTo: reader@mail.example.org\r\nSubject: code");
}

}  // namespace
}  // namespace torvane
