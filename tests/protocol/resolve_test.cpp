/*
 * Checks how the who part of an address becomes a place: an account space, a place by its id, one
 * of its branches, or the place as it was at a commit. The fixture gives ann a place with a commit
 * and two branches and lets bob view it. The tests resolve it under different keys and look at the
 * kind of place, the person and the rights that come back, and finally at the HTTP answers.
 */
#include "protocol/resolve.h"
#include "cloud/cloud_place.h"
#include "places/indexes.h"
#include "places/past_place.h"
#include "protocol/address.h"

#include <gtest/gtest.h>

#include <memory>

#include "accounts/tokens.h"
#include "places/disk_store.h"
#include "places/place_fixture.h"
#include "places/roles.h"
#include "protocol/router.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

class ResolveTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "notes");
    head = commit("ann", "notes");
    ASSERT_FALSE(addBranch("ann", "notes@dev"));
    // All hex digits but one short of a 40 digit commit hash, so it must still be read as a branch
    // name.
    odd = std::string(39, 'a');
    ASSERT_FALSE(addBranch("ann", "notes@" + odd));
    share("ann", "notes", "bob view");
  }
  PlaceFound resolve(const std::string& who, const std::string& key = "~") {
    auto r = makeRequest("GET", "/");
    return resolvePlace(r, key, who, "");
  }
  std::string id, head, odd;
};

TEST_F(ResolveTest, WhoForms) {
  std::string missing(40, '0');
  // Text after the @ is a commit only at exactly 40 hex digits; 39 or 41 of them can only name a
  // branch. A commit cannot follow a branch or an account.
  struct Case {
    std::string who;
    bool found;
    std::string id;  // "" for a past place's: the wrapped place's id
    bool past;
  } cases[] = {
      {"@", true, "@", false},
      {"@ann", true, "@ann", false},
      {"@nobody", false, "", false},
      {"@..", false, "", false},
      {id, true, id, false},
      {id + "@dev", true, id + "@dev", false},
      {id + "@nobranch", false, "", false},
      {id + "@" + head, true, id, true},
      {id + "@" + missing, false, "", false},
      {id + "@dev@" + head, false, "", false},
      {"@ann@" + head, false, "", false},
      {id + "@" + odd, true, id + "@" + odd, false},
      {id + "@" + head.substr(0, 39), false, "", false},
      {id + "@" + head + "0", false, "", false},
      {"no-such-id", false, "", false},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.who);
    EXPECT_EQ(got.found, c.found) << c.who;
    if (!got.found) continue;
    EXPECT_EQ(got.place->ID(), c.id) << c.who;
    auto past = std::dynamic_pointer_cast<PastPlace>(got.place);
    EXPECT_EQ(bool(past), c.past) << c.who;
    if (past) {
      auto at = std::dynamic_pointer_cast<RefStore>(past->store());
      ASSERT_TRUE(at);
      EXPECT_EQ(at->ref, head);
      // A past place reads the same folder as the current one, at a fixed ref.
      EXPECT_EQ(at->d.root, placeDir("ann", "notes"));
    }
  }
}

TEST_F(ResolveTest, TheKeyNamesThePerson) {
  auto r = makeRequest("GET", "/");
  auto got = resolvePlace(r, wordKey("bob", ""), id, "a.md");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.place->who(), "bob");
  // The call also changes the request, leaving the key and the scope on it as path values.
  EXPECT_EQ(r.pathValue("key"), wordKey("bob", ""));
  EXPECT_EQ(r.pathValue("scope"), placeScope(id, "a.md"));
  // An unreadable key stands for nobody and is no error: the place is still found.
  EXPECT_EQ(resolve(id, "not.a-key").place->who(), "");
  EXPECT_EQ(resolve(id, "~").place->who(), "");
}

// The proof is for notes, so carl gets see there and no role at other. For bob, who has view by
// name, it must not lower the role.
TEST_F(ResolveTest, AProofLiftsOnlyAtThePlaceItProves) {
  place("ann", "other");
  share("ann", "notes", "* see sesame");
  share("ann", "other", "* see open");
  std::string proof = wordProof("ann", "notes");
  ASSERT_FALSE(proof.empty());
  auto cloud = [](const PlaceFound& f) { return std::dynamic_pointer_cast<CloudPlace>(f.place); };
  auto here = cloud(resolve(id, wordKey("carl", proof)));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->role, "see");
  auto there = cloud(resolve(idByLoc("ann", "other").value(), wordKey("carl", proof)));
  ASSERT_TRUE(there);
  EXPECT_EQ(there->role, "");
  auto viewer = cloud(resolve(id, wordKey("bob", proof)));
  EXPECT_EQ(viewer->role, "view");
}

TEST_F(ResolveTest, APastPlaceReadsButNeverWrites) {
  auto now = resolve(id, wordKey("bob", ""));
  auto then = resolve(id + "@" + head, wordKey("bob", ""));
  ASSERT_TRUE(now.found && then.found);
  for (std::string path : {"a.md", ".people", ".chats", ".secret"})
    for (int level : {1, 2}) EXPECT_EQ(then.place->may(path, level), now.place->may(path, level)) << path;
  EXPECT_TRUE(then.place->may("a.md", 2));
  auto owner = resolve(id + "@" + head, wordKey("ann", ""));
  // Levels 3 and 4 are open to ann now but not at a commit, although she owns the place.
  for (int level : {3, 4}) {
    EXPECT_TRUE(resolve(id, wordKey("ann", "")).place->may("a.md", level));
    EXPECT_FALSE(owner.place->may("a.md", level));
  }
  EXPECT_FALSE(then.place->enter("x").found);
  EXPECT_EQ(then.place->store()->read("a.md").value_or("?"), "hello\n");
}

TEST_F(ResolveTest, AsOfEntersANameAtACommit) {
  auto space = resolve("@ann", wordKey("ann", "")).place;
  auto at = asOf(space, "notes@" + head);
  // The flag commitForm says that the name ended in a commit, found that it led to a place. For
  // nonotes only the first is true, so a caller can tell the two apart.
  EXPECT_TRUE(at.commitForm);
  ASSERT_TRUE(at.found);
  EXPECT_TRUE(std::dynamic_pointer_cast<PastPlace>(at.place));

  auto none = asOf(space, "nonotes@" + head);
  EXPECT_TRUE(none.commitForm);
  EXPECT_FALSE(none.found);
  auto plain = asOf(space, "notes@dev");
  EXPECT_FALSE(plain.commitForm);
  EXPECT_FALSE(asOf(space, "notes").commitForm);
  // Account spaces have no commits.
  EXPECT_FALSE(pastOf(space, head).found);
}

TEST_F(ResolveTest, HandlePlaceAnswers) {
  place("ann", "shut");
  struct Case {
    std::string who;
    // An unknown account, an unknown commit and a place bob may not see share one 404 body, so it
    // does not reveal that the last exists.
    int code;
  } cases[] = {
      {"@nobody", 404}, {id + "@" + std::string(40, 'f'), 404}, {idByLoc("ann", "shut").value(), 404}, {id, 200},
      {"@", 200},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = makeRequest("GET", "/");
    r.header.set("Accept", "application/json");
    handlePlace(w, r, wordKey("bob", ""), c.who, "");
    EXPECT_EQ(w.code, c.code) << c.who;
    EXPECT_EQ(w.headers.get("Referrer-Policy"), "no-referrer");
    if (c.code == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.who;
    }
  }
}

}  // namespace
}  // namespace torvane
