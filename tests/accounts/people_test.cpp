/*
 * Checks the lines that say who may do what in a place, from the file on disk up to the roles,
 * member lists and notices drawn from it. Cases reach the file in two ways: through relines and
 * members, which normalise, guard and announce a change, or through the fixture's raw write, which
 * lets odd lines reach the readers untouched. Role checks combine the place's lines with those of
 * its account space. Event cases join a stream first, then act, then poll it without waiting.
 */
#include "accounts/people.h"
#include "accounts/account_store.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "cloud/tables.h"
#include "places/indexes.h"
#include "protocol/cards.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include "base/json/json.h"
#include "live/chat_lists.h"
#include "live/events.h"
#include "live/presence.h"
#include "places/roles.h"
#include "support/process.h"

namespace torvane {
namespace {

using testing::slurp;

// A repositories root in a temporary folder, with ann's account space and her place
// "notes" (a folder holding .git, so its backstage is .git/backstage).
class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to precede initPaths, so that the paths worked out there fall inside the temporary
    // folder.
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    std::filesystem::create_directories(dir.path() + "/repos/ann/notes/.git");
    // Ties the id to ann/notes; a stream joined under notesID then hears what relines changes in
    // that place.
    idSet(notesID, "ann", "notes");
  }
  void TearDown() override {
    idDel(notesID);
    // The environment belongs to the whole process and would otherwise carry a deleted folder's
    // path into later tests.
    unsetenv("TORVANE_REPOS_DIR");
  }
  // Goes around relines: no sorting, no lower-casing, no event. The text replaces the whole file,
  // and the temporary stream closes at the end of its statement, so a read right after sees
  // everything.
  void write(const PlaceLoc& at, const std::string& text) {
    std::string path = lineFile(at, ".people");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  testing::TempDir dir;
  const std::string notesID = "0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00";
  const PlaceLoc notes{"ann", "notes"}, space{"ann", ""};
};

TEST(Emails, Table) {
  for (std::string ok : {"a@b.co", "first.last+tag@mail.example.org", "x!#$%&'*+/=?^_`{|}~-@d-1.io"})
    EXPECT_TRUE(isEmail(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "ann", "a@b", "a@b.c", "a@b.c1", "a b@c.de", "@b.co", "a@.co",
                                                  std::string(250, 'a') + "@b.co"})
    EXPECT_FALSE(isEmail(bad)) << bad;
}

TEST_F(PeopleTest, LinesAreWrittenInOneOrder) {
  // An own line comes first, then the star, then names with their digits compared as numbers:
  // user2 precedes user10, which a plain byte sort would reverse. Names are lower-cased and the
  // double space in amy's line shrinks to one.
  ASSERT_FALSE(relines(notes, ".people",
                       {{"bob", "bob view"},
                        {"*", "* view"},
                        {"ann", "ann own"},
                        {"zed@x.io", "zed@x.io edit"},
                        {"amy", "amy  edit"},
                        {"user10", "user10 see"},
                        {"user2", "User2 see"},
                        {"Alice", "Alice edit"}}));
  EXPECT_EQ(slurp(lineFile(notes, ".people")),
            "ann own\n* view\nalice edit\namy edit\nbob view\nuser2 see\nuser10 see\nzed@x.io edit\n");
  EXPECT_EQ(lineFile(notes, ".people"), dir.path() + "/repos/ann/notes/.git/backstage/.people");
}

TEST_F(PeopleTest, EventsOnlyForChangesAndTheLastLineRemovesTheFile) {
  Joined j = join(notesID, "ann", "");
  ASSERT_FALSE(relines(notes, ".people", {{"bob", "bob view"}}));
  auto ev = j.ch.tryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev->text, "{\"paths\":[\".people\"],\"seq\":" + std::to_string(ev->seq) + ",\"type\":\"tree\"}");
  // BOB finds bob's line whatever the case, and the resulting text is unchanged, so no event goes
  // out.
  ASSERT_FALSE(relines(notes, ".people", {{"BOB", "bob view"}}));  // the same line again
  EXPECT_FALSE(j.ch.tryRecv().has_value());
  // An empty text removes the line of that name.
  ASSERT_FALSE(relines(notes, ".people", {{"bob", ""}}));
  EXPECT_TRUE(j.ch.tryRecv().has_value());
  struct stat st {};
  EXPECT_NE(stat(lineFile(notes, ".people").c_str(), &st), 0);
  EXPECT_TRUE(listed(notes).empty());
  // Removing from a file that is not there still tells the stream.
  ASSERT_FALSE(relines(notes, ".people", {{"carl", ""}}));
  EXPECT_TRUE(j.ch.tryRecv().has_value());
  j.leave();
}

TEST_F(PeopleTest, GuardStopsTheWrite) {
  ASSERT_FALSE(relines(notes, ".people", {{"bob", "bob view"}}));
  // The guard sees the file as it stands and the merged text about to replace it, the latter
  // without a final newline. Bob's line is in the merged text although only eve's was passed. An
  // error from the guard comes back to the caller and the file keeps its content.
  Err err = relines(notes, ".people", {{"eve", "eve own"}}, [](std::string_view old, std::string_view next) -> Err {
    EXPECT_EQ(old, "bob view\n");
    EXPECT_EQ(next, "eve own\nbob view");
    return Error("no");
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "no");
  EXPECT_EQ(slurp(lineFile(notes, ".people")), "bob view\n");
}

TEST_F(PeopleTest, ViewersDoNotSeeInvitations) {
  // A line under a mail address is an invitation: see and view have it filtered out, edit gets the
  // text whole.
  EXPECT_EQ(peopleShown("zed@x.io edit\n", "view"), "");
  EXPECT_EQ(peopleShown("ann own\nzed@x.io edit\n\n", "see"), "ann own\n");
  EXPECT_EQ(peopleShown("ann own\nzed@x.io edit\n", "edit"), "ann own\nzed@x.io edit\n");
}

TEST_F(PeopleTest, TheOwnersLineStays) {
  write(notes, "ann own\n");
  // The name is matched without regard to case, so ANN cannot slip past the check on ann.
  Err err = members(notes, {{"ANN", "ann view"}});
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(err->refusal().has_value());
  EXPECT_EQ(err->refusal()->code, 403);
  EXPECT_EQ(err->refusal()->words, "ann owns ann/notes@main, its address: their line stays");
  EXPECT_EQ(slurp(lineFile(notes, ".people")), "ann own\n");
  EXPECT_FALSE(members(notes, {{"bob", "bob edit"}}));
  EXPECT_EQ(role(notes, "Bob"), "edit");
}

TEST_F(PeopleTest, RolesByTheLadder) {
  struct Case {
    std::string space, place, person, want;
  };
  // The star line's view gives a stranger only see; view itself takes a line of one's own. Of
  // space and place the higher role wins: edit over see gives edit. A line with extra words grants
  // nothing, so "bob edit more" leaves the place's see standing. A mail address gets no role from
  // its line.
  const std::vector<Case> cases = {
      {"", "* view\n", "", "see"},
      {"", "* view\n", "bob", "see"},
      {"", "* view\nbob view\n", "bob", "view"},
      {"", "* view secret words\n", "", ""},
      {"", "* view secret words\n", "bob", ""},
      {"bob edit\n", "bob see\n", "bob", "edit"},
      {"bob edit more\n", "bob see\n", "bob", "see"},
      {"bob own\n", "", "bob", "own"},
      {"", "bob boss\n", "bob", ""},
      {"", "Bob edit\n", "BOB", "edit"},
      {"", "zed@x.io edit\n", "zed@x.io", ""},
  };
  for (const auto& c : cases) {
    // Both files are rewritten each round, even with empty text. Otherwise "bob own" in the space
    // would still hold in the next row, where "bob boss" must give no role.
    write(space, c.space);
    write(notes, c.place);
    EXPECT_EQ(roleAt("ann", "notes", c.person), c.want) << c.space << "|" << c.place << "|" << c.person;
  }
  write(space, "bob view\n");
  EXPECT_EQ(roleAt("ann", "", "bob"), "view");  // the account space itself: its own lines, no hand-down
  EXPECT_TRUE(mayAt("ann", "", "bob", levelSee));
  EXPECT_FALSE(mayAt("ann", "", "bob", levelEdit));
}

TEST_F(PeopleTest, WordProofs) {
  write(notes, "* view open sesame\n");
  EXPECT_EQ(wordOf("ann", "notes"), "open sesame");
  std::string proof = wordProof("ann", "notes");
  EXPECT_EQ(proof.size(), 16u);
  EXPECT_NE(proof, wordProof("ann", "notes@spare"));
  write(notes, "* view\n");
  // Without words on the star line there is nothing to prove, and the proof is empty.
  EXPECT_EQ(wordProof("ann", "notes"), "");
}

TEST_F(PeopleTest, AccountNamesNeverBuildPaths) {
  for (std::string bad : {"..", ".", "a/b", "@x", "has space"}) {
    EXPECT_EQ(placeDir(bad, ""), "") << bad;
    EXPECT_EQ(lineFile(PlaceLoc{bad, ""}, ".people"), "") << bad;
    // With no path to write to, relines must return an error instead of writing elsewhere.
    EXPECT_TRUE(relines(PlaceLoc{bad, ""}, ".people", {{"x", "x view"}}).has_value()) << bad;
  }
  EXPECT_EQ(placeDir("ann", "notes/../../x"), "");
  // The part after @ picks a folder under .git/trees; the path is built even though that folder
  // was never made.
  EXPECT_EQ(placeDir("ann", "notes@spare"), dir.path() + "/repos/ann/notes/.git/trees/spare");
  EXPECT_EQ(placeDir("ann", ""), dir.path() + "/repos/ann");
}

TEST_F(PeopleTest, MembersAndTheRowSummary) {
  EXPECT_EQ(toWire(goesWith("ann", "notes", {})), "{}");
  write(space, "eve edit\n");
  write(notes, "ann own\n* view\nbob view\ndan see\nzed@x.io view\n");
  // Eve comes in through the account space's line. Dan's see is below levelView, and neither the
  // star nor the mail address counts as a member.
  EXPECT_EQ(membersOf("ann", "notes", levelView), (std::vector<std::string>{"ann", "bob", "eve"}));
  EXPECT_EQ(membersOf("ann", "notes", levelEdit), (std::vector<std::string>{"ann", "eve"}));
  std::filesystem::create_directories(dir.path() + "/repos/ann/notes/.git/backstage/.chats/c1");
  std::filesystem::create_directories(dir.path() + "/repos/ann/notes/.git/backstage/.chats/c2");
  EXPECT_EQ(toWire(goesWith("ann", "notes", {"notes.example.org"})),
            "{\"sites\":[\"notes.example.org\"],\"chats\":2,\"members\":2}");
}

TEST_F(PeopleTest, HereNoticeGoesToThoseWhoMaySeeThePlace) {
  write(notes, "bob see\n");
  Joined bob = join("@ann", "bob", ""), eve = join("@ann", "eve", "");
  // The tab joins the place's own stream as bob; setHere passes only the tab's id, so the "who" in
  // the notice comes from this join.
  Joined tab = join(notesID, "bob", "tab-1");
  // Empties whatever joining has queued, so that the next tryRecv can only return the notice under
  // test.
  while (bob.ch.tryRecv()) {
  }
  while (eve.ch.tryRecv()) {
  }
  setHere("", notesID, "tab-1", R"({"agent":"claude","at":"a.md"})");
  auto got = bob.ch.tryRecv();
  ASSERT_TRUE(got.has_value());
  // The notice carries a short hash of the tab's id, not the id itself.
  EXPECT_EQ(*got->text, "{\"here\":[{\"id\":\"" + shortHash("tab-1", 6) +
                            "\",\"who\":\"bob\",\"agent\":\"claude\",\"at\":\"a.md\"}],\"place\":\"" + notesID +
                            "\",\"type\":\"here\"}");
  // Eve listens to the same account stream but has no line in notes, so nothing reaches her.
  EXPECT_FALSE(eve.ch.tryRecv().has_value());
  // The same agent again tells the account stream nothing more.
  setHere("", notesID, "tab-1", R"({"agent":"claude","at":"b.md"})");
  EXPECT_FALSE(bob.ch.tryRecv().has_value());
  // The tab leaves while bob still listens, as its departure is what the next line expects to
  // hear.
  tab.leave();
  EXPECT_TRUE(bob.ch.tryRecv().has_value());  // leaving tells the account stream again
  bob.leave();
  eve.leave();
}

}  // namespace
}  // namespace torvane
