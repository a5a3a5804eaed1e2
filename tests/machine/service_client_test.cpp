// The machine's client of the service against a real cloud program: the memo of /open, whose a token is, and
// what a folder is on the service.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "keeper/machine.h"
#include "machine/service_client.h"
#include "machine_fixture.h"
#include "support/http_client.h"

namespace torvane {
namespace {

using testing::fetch;

// Judges the client's memo mostly by counting: a test reads opensAsked(), makes requests, and
// checks how far the count has moved. The fixture signs in as ann and checks out one folder, whose
// git state gives the line that requests are sought by. A request turns that line and the token
// into a base on the service, and the tests change one of these at a time to see whether the base
// is kept or asked for again.
class ServiceClient : public testing::MachineServed {
 protected:
  void SetUp() override {
    MachineServed::SetUp();
    signIn("token-ann");
    folder = checkout(home + "/site");
  }
  std::string folder;
};

// A percent sign is escaped like other reserved characters, so 50%/#1 gives 50%25/%231: the input
// is read as a plain path, not as one already escaped. Empty parts, such as the one after a
// closing slash, stay empty.
TEST(EscapePath, EachPartIsEscapedAndTheSlashesStay) {
  struct Case {
    const char* path;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a b/c?d", "a%20b/c%3Fd"}, {"", ""}, {".chats/x/", ".chats/x/"}, {"50%/#1", "50%25/%231"}}) {
    EXPECT_EQ(escapePath(c.path), c.want) << c.path;
  }
}

// The line is read from git's present state at each call: switching branches changes the next
// answer with no new sign-in or checkout.
TEST_F(ServiceClient, AFolderKnowsItsLineOnTheService) {
  EXPECT_EQ(cloudLine(folder), "ann/site@main");
  testing::git(folder, {"checkout", "-q", "-b", "dev"});
  EXPECT_EQ(cloudLine(folder), "ann/site@dev");
  testing::git(folder, {"checkout", "-q", "--detach"});
  EXPECT_EQ(cloudLine(folder), "ann/site") << "a detached head names no branch";
  EXPECT_EQ(cloudLine(dir.path()), "") << "a folder with no remote and no account has no line";
}

TEST_F(ServiceClient, OneOpenPerLineUntilTheBaseProvesWrong) {
  // Counts are compared as differences, so opens made earlier do not matter.
  int64_t before = opensAsked();
  Headers json;
  json.set("Accept", "application/json");
  for (int i = 0; i < 3; i++) {
    CloudAnswer got = cloudDo(folder, "GET", "a.md", "", {});
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "hello\n");
  }
  EXPECT_EQ(opensAsked() - before, 1) << "the base is remembered";
  // A base is the account's key, then the place's id. The count is checked before this call
  // because its line has no branch, unlike the ann/site@main of the requests above.
  EXPECT_EQ(cloudSeek("ann/site", "token-ann"), "/" + wordKey("ann", "") + "/" + siteID);

  // Another token is another line of the memo.
  before = opensAsked();
  EXPECT_EQ(cloudSeek("ann/site", "token-bob"), "") << "bob may not see ann's place";
  EXPECT_EQ(cloudSeek("ann/site", "token-bob"), "");
  EXPECT_EQ(opensAsked() - before, 1) << "a refusal is remembered too, for a while";
}

TEST_F(ServiceClient, ABranchTheServiceDoesNotKnowIsSoughtWithoutIt) {
  testing::git(folder, {"checkout", "-q", "-b", "only-here"});
  // The branch exists only in the local checkout, so ann/site@only-here finds no base and ann/site
  // is tried next: two opens for one request.
  int64_t before = opensAsked();
  CloudAnswer got = cloudDo(folder, "GET", "a.md", "", {});
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "hello\n");
  EXPECT_EQ(opensAsked() - before, 2) << "the line with its branch, then without";
}

TEST_F(ServiceClient, AReplacedPlaceIdMakesAFreshOpen) {
  ASSERT_EQ(cloudDo(folder, "GET", "a.md", "", {}).status, 200);
  // Read after a first request has filled the memo, so the counts below show only what the change
  // of id causes.
  int64_t before = opensAsked();
  testing::git(folder, {"config", "torvane.id", siteID});
  ASSERT_EQ(cloudDo(folder, "GET", "a.md", "", {}).status, 200);
  EXPECT_EQ(opensAsked() - before, 0) << "the id matches the base";
  // The id only casts doubt on the remembered base; it does not choose the place. The request
  // still gets its 200 through the line.
  testing::git(folder, {"config", "torvane.id", "0e0e0e0e-0000-4000-8000-000000000000"});
  ASSERT_EQ(cloudDo(folder, "GET", "a.md", "", {}).status, 200);
  EXPECT_EQ(opensAsked() - before, 1) << "an id the base does not carry: one fresh /open";
}

TEST_F(ServiceClient, A404FromARememberedBaseGivesOneFreshLookupAndARetry) {
  Headers json;
  json.set("Accept", "application/json");
  // Fills the memo with the base that the deletion below makes stale.
  ASSERT_EQ(cloudDo(folder, "GET", "", "", json).status, 200);
  std::string old = cloudSeek("ann/site", "token-ann");
  // The place is replaced on the service: deleted, and a new one made under the same name.
  std::string account = "/" + keyOf("ann") + "/@ann/";
  ASSERT_EQ(fetch(port, "DELETE", account + "site", "Cookie: zull=token-ann\r\nTyped: site\r\n").status, 204);
  ASSERT_LT(fetch(port, "PUT", account + "site/", "Authorization: token-ann\r\n").status, 300);
  int64_t before = opensAsked();
  // The stale base answers 404, one open finds the new place, and the same request is sent again,
  // so the caller sees only the 200.
  CloudAnswer got = cloudDo(folder, "GET", "", "", json);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(opensAsked() - before, 1);
  std::string now = cloudSeek("ann/site", "token-ann");
  EXPECT_NE(now, old);
  EXPECT_EQ(nlohmann::json::parse(got.body).value("id", ""), now.substr(now.rfind('/') + 1));

  // A path missing from the new place too: still one lookup, and the second answer is given.
  before = opensAsked();
  // The fresh lookup happens once for each request, so a file that is truly missing costs one open
  // and its 404 reaches the caller.
  EXPECT_EQ(cloudDo(folder, "GET", "nothing.md", "", {}).status, 404);
  EXPECT_EQ(opensAsked() - before, 1);
}

TEST_F(ServiceClient, NoTokenOrNoServiceIsNoCloud) {
  signIn("");
  EXPECT_EQ(cloudDo(folder, "GET", "a.md", "", {}).status, 0);
  // Signed in again, so that what fails below is the service and not the token.
  signIn("token-ann");
  program->kill();
  program->wait(5000);
  int64_t before = opensAsked();
  EXPECT_EQ(cloudDo(folder, "GET", "a.md", "", {}).status, 0);
  EXPECT_EQ(cloudDo(folder, "GET", "a.md", "", {}).status, 0);
  // Two requests with two lines each make four. The count still grows with the program dead, so it
  // counts tries, not answers.
  EXPECT_EQ(opensAsked() - before, 4) << "an unreachable service is never remembered: with the branch and without, "
                                         "each time";
}

TEST_F(ServiceClient, MeIsAskedOncePerKnownToken) {
  int64_t before = opensAsked();
  auto me = meOf("token-ann");
  ASSERT_TRUE(me);
  EXPECT_EQ(nlohmann::json::parse(*me).value("username", ""), "ann");
  EXPECT_EQ(meOf("token-ann"), me);
  EXPECT_EQ(opensAsked() - before, 1);

  before = opensAsked();
  EXPECT_FALSE(meOf("no-such-token"));
  EXPECT_FALSE(meOf("no-such-token"));
  EXPECT_EQ(opensAsked() - before, 2) << "an unknown token is asked again";
  EXPECT_FALSE(meOf(""));
  EXPECT_EQ(opensAsked() - before, 2) << "an empty token asks nothing";

  EXPECT_EQ(whoOf("token-bob"), "bob");
  EXPECT_EQ(whoOf("no-such-token"), "");
}

TEST_F(ServiceClient, RowsOfTheServiceListing) {
  auto rows = cloudRows(folder, "");
  ASSERT_TRUE(rows);
  bool a = false;
  // Looks for one row instead of comparing the whole listing, which may hold others.
  for (const auto& r : *rows) a = a || r.name == "a.md";
  EXPECT_TRUE(a);
  EXPECT_FALSE(cloudRows(folder, "nothing/"));
  auto chats = cloudChats(folder, ".chats/");
  ASSERT_TRUE(chats);
  // A place without chats gives an empty list, while the missing folder above gives no list at
  // all; callers can tell the two apart.
  EXPECT_TRUE(chats->empty());
}

}  // namespace
}  // namespace torvane
