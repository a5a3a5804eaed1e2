// A place's readers by mail: its e-mail viewers, its people's addresses, and addresses off the service domain.
#include "accounts/readers.h"

#include <gtest/gtest.h>

#include "accounts/kept.h"
#include "fakes/scoped_env.h"
#include "live/events.h"
#include "places/lines.h"
#include "places/place_fixture.h"

namespace torvane {
namespace {

class MailReaders : public testing::PlaceFixture {
 protected:
  // The service domain goes into the environment before the base SetUp runs, so the places are
  // made with it already in force.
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
  // Two of the nine lines pass: the role must be a bare view, and the address must belong to no
  // account and lie off the service domain. The answer is lower-cased and sorted, so amy comes
  // before zed although the file has them the other way round.
  EXPECT_EQ(viewersByMail("ann", "notes"), (std::vector<std::string>{"amy@example.net", "zed@example.com"}));
  EXPECT_TRUE(viewersByMail("ann", "missing").empty());
}

TEST_F(MailReaders, MemberEmails) {
  share("ann", "notes", "bob view");
  share("ann", "notes", "zed@example.com view");
  // The address is stored with capitals and a newline; the expected set has it trimmed and
  // lower-cased.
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

ChatMessage from(const std::string& author, const std::string& text, std::vector<std::string> to = {}) {
  ChatMessage m;
  m.author = author;
  m.role = "user";
  m.text = text;
  m.to = std::move(to);
  m.ts = 1000;
  return m;
}

// Gives one line for a reader, in the order readersOf gave them, so a comparison checks the order
// as well as the marks and the count of messages.
std::string shape(const std::vector<Reader>& readers) {
  std::string out;
  for (const auto& r : readers)
    out += r.who + (r.member ? " member" : " outsider") + (r.leaves ? " leaves" : "") + " hears " +
           std::to_string(r.hears.size()) + "\n";
  return out;
}

TEST_F(MailReaders, ReadersOfAChat) {
  share("ann", "notes", "bob view");
  share("ann", "notes", "carl edit");
  share("ann", "notes", "zed@example.com view");
  // root is on the service domain: never mailed.
  testing::spit(accountFile("root") + ".email", "root@torvane.test\n");
  share("ann", "notes", "root view");
  std::vector<ChatMessage> chat = {from("ann", "to all", {"*"}), from("ann", "hello bob", {"bob", "root"}),
                                   from("ann", "and you", {"out@else.example"})};
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string want;
  };
  // The cases run in order on the same files and chat, so what one changes holds for the next: bob
  // stays stopped in the third, which has four messages. Being named also brings what follows:
  // bob, named in the second message, hears the third too, whereas carl hears just the one to all.
  std::vector<Case> cases = {
      {"members, viewers and outsiders", [] {},
       "ann member hears 3\nbob member leaves hears 3\ncarl member hears 1\nzed@example.com member leaves hears 1\n"
       "out@else.example outsider hears 1\n"},
      {"stopped",
       [] {
         editKept(stoppedFile("ann", "notes"), [](KeptMarks& m) {
           // The mark 5 is earlier than the messages' time of 1000, and bob is still left out
           // altogether.
           m["bob"] = 5;
           return true;
         });
       },
       "ann member hears 3\ncarl member hears 1\nzed@example.com member leaves hears 1\n"
       "out@else.example outsider hears 1\n"},
      {"the viewer is also an outsider", [&] { chat.push_back(from("ann", "zed too", {"zed@example.com"})); },
       "ann member hears 4\ncarl member hears 1\nout@else.example outsider hears 2\n"
       "zed@example.com outsider hears 1\n"},
  };
  for (const auto& c : cases) {
    c.before();
    EXPECT_EQ(shape(readersOf("ann", "notes", chat)), c.want) << c.what;
  }
  // Watching: no letter to ann, but the e-mail viewer and the outsider still get theirs.
  auto stream = join(locID(PlaceLoc{"ann", "notes"}), "ann", "s1");
  EXPECT_EQ(shape(readersOf("ann", "notes", chat)),
            "carl member hears 1\nout@else.example outsider hears 2\nzed@example.com outsider hears 1\n");
  stream.leave();
}

TEST_F(MailReaders, AnAccountSpaceHasNoEmailViewersButItsOutsidersRead) {
  testing::spit(lineFile(PlaceLoc{"ann", ""}, ".people"), "ann own\nzed@example.com view\n");
  std::vector<ChatMessage> chat = {from("ann", "hi", {"out@else.example", "zed@example.com"})};
  // zed has a view line here, yet reads as an outsider named in the message and without the leaves
  // mark.
  EXPECT_EQ(shape(readersOf("ann", "", chat)),
            "ann member hears 1\nout@else.example outsider hears 1\nzed@example.com outsider hears 1\n");
}

}  // namespace
}  // namespace torvane
