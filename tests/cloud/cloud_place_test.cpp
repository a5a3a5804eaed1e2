/*
 * Checks who may reach what in places, account spaces and the instance, against folders and
 * sharing files laid out by the fixture. Tests create places and sharing lines, then ask as a
 * named caller, either through cloudAt, which hands out the place object directly, or through
 * placeFor, which also says whether that caller finds it. Stores, entering, backstage writes and
 * chat lists are then held to the same roles. An empty owner with an empty name means the
 * instance, and an owner alone means an account space. The closing tests on chat names and history
 * need no fixture.
 */
#include "places/place.h"

#include <gtest/gtest.h>

#include <memory>

#include "cloud/cloud_place.h"
#include "live/chat_files.h"
#include "places/account_files.h"
#include "places/disk_store.h"
#include "places/indexes.h"
#include "places/place_fixture.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "protocol/history.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::spit;

// Gives 0 both for no error and for an error that carries no refusal, so a test expecting 404 also
// fails when the error is of another kind.
int codeOf(const Err& e) { return e && e->refusal() ? e->refusal()->code : 0; }

class PlaceTest : public testing::PlaceFixture {};

// A bare segment names a place where the location has an owner, and an account where it has none.
// A slash splits owner from name, so "bob/notes" leaves ann's space for bob's, and "bob/" is bob's
// account.
TEST(PlaceLocIn, SegmentsNamePlacesOrAccounts) {
  struct Case {
    PlaceLoc loc;
    std::string segment;
    PlaceLoc want;
  } cases[] = {
      {{"ann", ""}, "notes", {"ann", "notes"}},  {{"ann", ""}, "bob/notes", {"bob", "notes"}},
      {{"ann", ""}, "bob/", {"bob", ""}},        {{"", ""}, "bob", {"bob", ""}},
      {{"", ""}, "bob/notes", {"bob", "notes"}},
  };
  for (const auto& c : cases) {
    PlaceLoc got = in(c.loc, c.segment);
    EXPECT_EQ(got.owner, c.want.owner) << c.loc.owner << " " << c.segment;
    EXPECT_EQ(got.name, c.want.name) << c.loc.owner << " " << c.segment;
  }
}

TEST_F(PlaceTest, InDropsTheHeadBranch) {
  place("ann", "notes");
  // The branch is asked for rather than written out, so the test does not depend on the name a new
  // repository gives its first branch.
  EXPECT_EQ(in(PlaceLoc{"ann", ""}, "notes@" + headBranch("ann", "notes")).name, "notes");
}

TEST_F(PlaceTest, MayInAPlaceFollowsRoleAndDotRule) {
  CloudPlace p;
  p.loc = {"ann", "notes"};
  struct Case {
    std::string role, path;
    bool l1, l2, l3, l4;
  } cases[] = {
      {"", "a.md", false, false, false, false},        {"see", "a.md", true, true, false, false},
      {"edit", "a.md", true, true, true, true},        {"see", ".chats", false, false, false, false},
      {"view", ".chats", true, true, true, true},      {"see", ".people", true, true, false, false},
      {"view", ".secret", false, false, false, false}, {"edit", ".secret", true, true, true, true},
      {"king", "a.md", false, false, false, false},
  };
  for (const auto& c : cases) {
    p.role = c.role;
    EXPECT_EQ(p.may(c.path, 1), c.l1) << c.role << " " << c.path;
    EXPECT_EQ(p.may(c.path, 2), c.l2) << c.role << " " << c.path;
    EXPECT_EQ(p.may(c.path, 3), c.l3) << c.role << " " << c.path;
    EXPECT_EQ(p.may(c.path, 4), c.l4) << c.role << " " << c.path;
  }
}

// The people file as a whole stops at level 1 for root, who gets level 3 on a single entry such as
// .people/bob; carl's "edit" opens neither. Paths into an account depend on the place they lead
// to: bob passes ann/open at level 1 through his line there, but not at level 2. Even ann gets no
// level 3 on her own ann/shut from here.
TEST_F(PlaceTest, MayAtTheInstancePlace) {
  spit(lineFile(PlaceLoc{}, ".people"), "root own\nann view\ncarl edit\n");
  place("ann", "open");
  share("ann", "open", "bob see");
  place("ann", "shut");
  struct Case {
    std::string caller, path;
    int level;
    bool want;
  } cases[] = {
      {"root", "@log", 1, true},
      {"root", "@log", 3, false},
      {"root", ".people", 1, true},
      {"root", ".people", 3, false},
      {"root", ".people/bob", 3, true},
      {"root", ".domains/x.org", 4, true},
      {"carl", ".people", 1, false},
      {"carl", ".people/bob", 3, false},
      {"ann", ".chats", 2, true},
      {"ann", ".chats/c1", 3, true},
      {"bob", ".chats", 1, false},
      {"bob", "", 1, true},
      {"bob", "", 2, false},
      {"bob", "ann", 1, false},
      {"bob", "ann/", 1, false},
      {"bob", "ann/open", 1, true},
      {"bob", "ann/open/a.md", 1, true},
      {"bob", "ann/open", 2, false},
      {"bob", "ann/shut", 1, false},
      {"ann", "ann/shut", 3, false},
      {"bob", "ann/open/.secret", 1, false},
      {"bob", "../ann/open", 1, false},
  };
  for (const auto& c : cases) {
    // The last argument is the word proof, which can lift an empty role. With false, the role
    // comes from the sharing lines alone.
    auto p = cloudAt("", "", c.caller, false);
    EXPECT_EQ(p->may(c.path, c.level), c.want) << c.caller << " " << c.path << " " << c.level;
  }
}

// bob has no line at the account itself, yet the one place shared with him opens the space and its
// .name at the low levels, while carl, with no share, is refused .name. dave's "edit" on the
// account carries into its places: level 3 passes on shut/a.md and on the unused name "new", but
// not on shut itself, where ann's does.
TEST_F(PlaceTest, MayInAnAccountSpace) {
  place("ann", "open");
  share("ann", "open", "bob see");
  place("ann", "shut");
  share("ann", "", "dave edit");
  struct Case {
    std::string caller, path;
    int level;
    bool want;
  } cases[] = {
      {"ann", "", 4, true},       {"bob", "", 2, true},           {"bob", "", 3, false},
      {"bob", ".name", 1, true},  {"carl", ".name", 1, false},    {"bob", ".name", 3, false},
      {"ann", ".light", 1, true}, {"bob", ".light", 1, false},    {"dave", ".light", 2, false},
      {"ann", "shut", 3, true},   {"dave", "shut", 3, false},     {"dave", "new", 3, true},
      {"bob", "new", 3, false},   {"bob", "open/a.md", 1, true},  {"bob", "open/a.md", 3, false},
      {"bob", "open", 2, true},   {"bob", "shut/a.md", 1, false}, {"dave", "shut/a.md", 3, true},
      {"bob", "..", 1, false},
  };
  for (const auto& c : cases) {
    auto p = cloudAt("ann", "", c.caller, false);
    EXPECT_EQ(p->may(c.path, c.level), c.want) << c.caller << " " << c.path << " " << c.level;
  }
}

// A place the caller has no role in answers just like a name that does not exist: not found, with
// a null place. If the two differed, the answer would give away that the hidden place exists.
TEST_F(PlaceTest, MissingAndHiddenPlacesAreAlike) {
  std::string id = place("ann", "shut");
  place("ann", "open");
  share("ann", "open", "bob see");
  auto hidden = placeFor("ann", "shut", "bob");
  auto missing = placeFor("ann", "none", "bob");
  EXPECT_FALSE(hidden.found);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(hidden.place, nullptr);
  EXPECT_EQ(missing.place, nullptr);

  auto open = placeFor("ann", "open", "bob");
  ASSERT_TRUE(open.found);
  EXPECT_EQ(open.place->ID(), idByLoc("ann", "open").value());
  EXPECT_EQ(open.place->who(), "bob");
  EXPECT_TRUE(placeFor("ann", "shut", "ann").found);

  // The folder alone is not a place: the id index must know it.
  idDel(id);
  EXPECT_FALSE(placeFor("ann", "shut", "ann").found);
}

// An ID here is "@" followed by the owner, so the instance is a bare "@". Owners such as ".." and
// "a/b", which as folder names would lead elsewhere, are not found, the same as an unknown
// account.
TEST_F(PlaceTest, AccountsAndTheInstance) {
  struct Case {
    std::string owner;
    bool found;
    std::string id;
  } cases[] = {{"", true, "@"}, {"ann", true, "@ann"}, {"nobody", false, ""}, {"..", false, ""}, {"a/b", false, ""}};
  for (const auto& c : cases) {
    auto got = placeFor(c.owner, "", "bob");
    EXPECT_EQ(got.found, c.found) << c.owner;
    // A lookup that finds nothing carries no place to ask, so the ID is read on a hit alone.
    if (got.found) {
      EXPECT_EQ(got.place->ID(), c.id);
    }
  }
}

// The proof gives "see" to bob, who has no role. carl's "view" is more than that and stays, so
// passing the proof never costs him his own role.
TEST_F(PlaceTest, WordProofLiftsOnlyAnEmptyRole) {
  place("ann", "notes");
  share("ann", "notes", "carl view");
  EXPECT_EQ(cloudAt("ann", "notes", "bob", true)->role, "see");
  EXPECT_EQ(cloudAt("ann", "notes", "bob", false)->role, "");
  EXPECT_EQ(cloudAt("ann", "notes", "carl", true)->role, "view");
}

// Entering goes one step down, from the instance to an account or from an account to a place. A
// place has nothing below it to enter, and an empty name is refused instead of giving the space
// back.
TEST_F(PlaceTest, EnterOnlyFromAccountSpacesAndTheInstance) {
  place("ann", "notes");
  auto notes = placeFor("ann", "notes", "ann");
  ASSERT_TRUE(notes.found);
  EXPECT_FALSE(notes.place->enter("notes").found);

  auto space = placeFor("ann", "", "ann");
  ASSERT_TRUE(space.found);
  EXPECT_FALSE(space.place->enter("").found);
  auto entered = space.place->enter("notes");
  ASSERT_TRUE(entered.found);
  EXPECT_EQ(entered.place->where().first, (PlaceLoc{"ann", "notes"}));
  // bob gets ann's space as an object, but the step into notes checks his role there again and
  // fails.
  EXPECT_FALSE(placeFor("ann", "", "bob").place->enter("notes").found);

  auto top = placeFor("", "", "bob");
  auto ann = top.place->enter("ann");
  ASSERT_TRUE(ann.found);
  EXPECT_EQ(ann.place->ID(), "@ann");
  EXPECT_FALSE(top.place->enter("nobody").found);
}

TEST_F(PlaceTest, StoresOfEachKind) {
  std::string id = place("ann", "notes");
  // A cast to the wrong kind gives null, so the assertion stops the test before the fields are
  // read. The store carries the caller and role along with the folder, which lets it judge later
  // calls without a new lookup.
  auto disk = std::dynamic_pointer_cast<DiskStore>(placeFor("ann", "notes", "ann").place->store());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->root, placeDir("ann", "notes"));
  EXPECT_EQ(disk->id, id);
  EXPECT_EQ(disk->who, "ann");
  EXPECT_EQ(disk->role, "own");
  EXPECT_EQ(disk->loc, (PlaceLoc{"ann", "notes"}));

  auto account = std::dynamic_pointer_cast<AccountStore>(placeFor("ann", "", "bob").place->store());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->owner, "ann");
  EXPECT_EQ(account->who, "bob");
  EXPECT_TRUE(std::dynamic_pointer_cast<AccountStore>(placeFor("", "", "").place->store()));
  EXPECT_EQ(placeFor("", "", "").place->where().second, reposRoot());
}

// inner() turns a path into the store behind it, and rest holds what the path leaves over: nothing
// here, as "open" is the place itself. The store it hands out keeps bob as the caller.
TEST_F(PlaceTest, AccountStoreInnerHandsOutVisiblePlaces) {
  place("ann", "open");
  share("ann", "open", "bob see");
  place("ann", "shut");
  AccountStore bobAtAnn("ann", "bob");
  auto got = bobAtAnn.inner("open");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.rest, "");
  auto disk = std::dynamic_pointer_cast<DiskStore>(got.store);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->root, placeDir("ann", "open"));
  EXPECT_EQ(disk->who, "bob");
  // None of these leads bob to a place: shut is not shared with him, none does not exist, the
  // empty path and the dot names belong to the space itself, and ".." must not climb out of it.
  for (std::string p : {"shut", "none", "", ".name", ".chats", "../ann/open"}) EXPECT_FALSE(bobAtAnn.inner(p).ok) << p;

  // From bob's own space, an owner and a name reach what others share with him. The role at the
  // target still decides, so ann/shut stays closed.
  AccountStore bobAtBob("bob", "bob");
  EXPECT_TRUE(bobAtBob.inner("ann/open").ok);
  EXPECT_FALSE(bobAtBob.inner("ann/shut").ok);

  // At the instance a single segment is an account, so the store handed out is another
  // AccountStore and not a DiskStore.
  AccountStore top("", "bob");
  auto account = top.inner("ann");
  ASSERT_TRUE(account.ok);
  auto space = std::dynamic_pointer_cast<AccountStore>(account.store);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->owner, "ann");
  EXPECT_FALSE(top.inner("nobody").ok);
}

// At the instance the empty caller equals the empty owner, so comparing the two is not enough:
// that case must be refused as well.
TEST_F(PlaceTest, OnlyTheOwnerAsksToDeleteTheirAccount) {
  AccountStore other("carl", "bob");
  EXPECT_EQ(codeOf(other.askDeleteAccount("carl", "")), 404);
  AccountStore nobodyAtTop("", "");
  EXPECT_EQ(codeOf(nobodyAtTop.askDeleteAccount("", "")), 404);
  // The owner reaches the deletion itself, which checks the typed name.
  AccountStore own("carl", "carl");
  Closer& closer = own;
  // "carla" is not "carl", so the typed name fails with 400. That code, unlike the 404 above,
  // shows the call got past the owner check, and the account must still exist afterwards.
  auto err = closer.askDeleteAccount("carla", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), 400);
  EXPECT_TRUE(accountExists("carl"));
}

// With the key "~" the caller stays ann, who finds her unshared place. With "abc~def" the caller
// is dropped and the same address gives 404, in the same words as a place that does not exist.
TEST_F(PlaceTest, SeekDropsTheCallerOfAShownKey) {
  place("ann", "shut");
  struct Case {
    std::string key, at;
    int code;
  } cases[] = {
      {"~", "ann/shut", 200},
      {"abc~def", "ann/shut", 404},
      {"~", "ann/none", 404},
      {"~", "ann", 200},
  };
  auto from = placeFor("", "", "ann").place;
  for (const auto& c : cases) {
    Recorder w;
    auto r = makeRequest("GET", "/");
    r.header.set("Accept", "application/json");
    // No router runs here, so the path value it would fill in is set by hand.
    r.pathValues["key"] = c.key;
    from->seek(w, r, c.at, "");
    EXPECT_EQ(w.code, c.code) << c.key << " " << c.at;
    if (c.code == 404) {
      EXPECT_EQ(w.body, "no such address\n");
    }
  }
}

TEST_F(PlaceTest, BackstageWritesOfAnAccountNeedView) {
  place("ann", "open");
  share("ann", "open", "bob see");
  struct Case {
    std::string owner, name, caller, method;
    int code;
  } cases[] = {
      // Past the check, bob's own PUT would ask to join (204), a POST would be 405.
      {"ann", "", "bob", "PUT", 404},
      {"", "", "bob", "POST", 404},
      {"ann", "", "bob", "GET", 404},
      {"ann", "", "ann", "PUT", 204},
      // At a place every request reaches sharing: bob takes his own line away.
      {"ann", "open", "bob", "DELETE", 204},
  };
  // The rows share one state. ann's PUT, sent without a role, leaves "bob edit" at her account,
  // and bob's DELETE then removes his line at the place; the two files read at the end show both.
  for (const auto& c : cases) {
    Recorder w;
    auto r = makeRequest(c.method, "/");
    cloudAt(c.owner, c.name, c.caller, false)->serveBackstage(w, r, ".people/bob");
    EXPECT_EQ(w.code, c.code) << c.owner << "/" << c.name << " " << c.caller << " " << c.method;
    if (c.code == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
  EXPECT_EQ(testing::slurp(lineFile(PlaceLoc{"ann", ""}, ".people")), "ann own\nbob edit\n");
  EXPECT_EQ(testing::slurp(lineFile(PlaceLoc{"ann", "open"}, ".people")), "ann own\n");
}

// ann's space gathers chats from the instance, from an account and a place that give her "view",
// and from her own folder. The chat in carl's place stays out although she is its author, because
// she has no role there.
TEST_F(PlaceTest, AccountChatsGatherSharingAccountsPlacesAndTheInstance) {
  auto chat = [](const std::string& owner, const std::string& name, const std::string& id, int64_t created) {
    spit(chatsDir(owner, name) + "/" + id + "/chat.json",
         R"({"author":"ann","created":)" + std::to_string(created) + "}");
  };
  place("bob", "shared");
  share("bob", "shared", "ann view");
  share("bob", "", "ann view");
  place("carl", "kept");
  spit(lineFile(PlaceLoc{}, ".people"), "root own\nann view\n");
  chat("ann", "", "mine", 1000);
  chat("bob", "", "bobs", 2000);
  chat("bob", "shared", "placed", 3000);
  chat("carl", "kept", "hidden", 3500);
  chat("", "", "top", 4000);

  auto list = cloudAt("ann", "", "ann", false)->chats();
  std::vector<std::string> got;
  for (const auto& c : list) got.push_back(c.id + " " + c.place);
  // The newest comes first by created, 4000 down to 1000. Next to the id stands where the chat
  // lives: "/" for the instance, the bare owner for an account, the address for a place.
  EXPECT_EQ(got,
            (std::vector<std::string>{"top /", "placed " + placeAddress("bob", "shared"), "bobs bob", "mine ann"}));

  // Someone else at ann's space gets neither their own account's nor the instance's chats.
  auto byBob = [](const std::string& owner, const std::string& id, int64_t created) {
    spit(chatsDir(owner, "") + "/" + id + "/chat.json",
         R"({"author":"bob","created":)" + std::to_string(created) + "}");
  };
  share("ann", "", "bob view");
  spit(lineFile(PlaceLoc{}, ".people"), "root own\nann view\nbob view\n");
  byBob("ann", "forbob", 2500);
  byBob("bob", "bobsown", 2600);
  byBob("", "topbob", 4500);
  std::vector<std::string> theirs;
  for (const auto& c : cloudAt("ann", "", "bob", false)->chats()) theirs.push_back(c.id);
  // "mine" lies in the same folder but has ann as its author, so bob's "view" does not bring it
  // up.
  EXPECT_EQ(theirs, (std::vector<std::string>{"forbob"}));
  std::vector<std::string> own;
  for (const auto& c : cloudAt("bob", "", "bob", false)->chats()) own.push_back(c.id);
  EXPECT_EQ(own, (std::vector<std::string>{"topbob", "bobsown"}));

  // Asked at a place, the list is that place's own, with nothing gathered from elsewhere.
  auto placed = cloudAt("bob", "shared", "ann", false)->chats();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].id, "placed");
}

// A given name wins over the messages. Otherwise messages of nothing but white space are passed
// over and the first real text is cut by glimpse at 80; with no such text the name stays empty.
TEST(ChatName, GivenNameElseFirstPinnedText) {
  ChatMessage blank, said;
  blank.text = "  \n";
  said.text = "hello there";
  EXPECT_EQ(chatName("plans", {said}), "plans");
  EXPECT_EQ(chatName("", {blank, said}), glimpse("hello there", 80));
  EXPECT_EQ(chatName("", {blank}), "");
  EXPECT_EQ(chatName("", {}), "");
}

TEST(History, ChatsJoinTheLogNewestFirst) {
  // "b" is 10:00 in UTC once its offset is taken off. The bare 5 is no entry and drops out, which
  // leaves three log entries and three chats, six in all. "c" has no readable date but is kept,
  // and sorts even below the chat dated 1970.
  std::string log = R"([{"date":"2024-05-01T10:00:00Z","hash":"a"},{"date":"2024-03-01T12:00:00+02:00","hash":"b"},
                        {"date":"not a date","hash":"c"}, 5])";
  ChatMeta undated, may, april;
  undated.id = "c0";
  undated.author = "ann";
  undated.state = "open";
  may.id = "c1";
  may.place = "ann/notes";
  may.when = 1714557600000;  // 2024-05-01T10:00:00Z, the same second as "a"
  may.name = "plans";
  april.id = "c2";
  april.place = "/";
  // Without a when, created gives the date. Its milliseconds are cut off: 1712000000123 becomes
  // second 1712000000, which is 19:33:20 on 1 April 2024.
  april.created = 1712000000123;
  auto h = history(log, {undated, may, april});
  ASSERT_EQ(h.size(), 6u);
  // "a" and the chat c1 fall in the same second, and on such a tie the log entry goes first.
  EXPECT_EQ(h[0]["hash"], "a");
  EXPECT_EQ(h[1]["chat"], "ann/notes/.chats/c1");
  EXPECT_EQ(h[1]["subject"], "plans");
  // The address is the place, then "/.chats/" and the id. The instance's "/" does not double the
  // slash, and an empty place gives the relative ".chats/c0".
  EXPECT_EQ(h[2]["chat"], "/.chats/c2");
  EXPECT_EQ(h[2]["date"], "2024-04-01T19:33:20Z");
  EXPECT_EQ(h[3]["hash"], "b");
  EXPECT_EQ(h[4]["chat"], ".chats/c0");
  // With neither time set the chat falls back to the epoch, and with no name its subject is "a
  // chat".
  EXPECT_EQ(h[4]["date"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(h[4]["subject"], "a chat");
  EXPECT_EQ(h[4]["author"], "ann");
  EXPECT_EQ(h[4]["state"], "open");
  EXPECT_EQ(h[5]["hash"], "c");
  std::vector<std::string> keys;
  for (auto& [k, v] : h[4].items()) keys.push_back(k);
  // The order of the keys counts: an object type that sorts them would put "author" before "date".
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "author", "subject", "chat", "state"}));

  // A log that does not parse counts as empty, so the chats are still listed.
  auto bad = history("{oops", {undated});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["chat"], ".chats/c0");
}

}  // namespace
}  // namespace torvane
