/*
 * Checks the account store on a real folder tree: what a root lists for whom, which writes it
 * takes, and how places are made, renamed, moved, deleted and copied. The store tests set up their
 * state through the fixture or by writing line files directly, then open a store for an owner and
 * a caller and compare rows, refusal codes and what is left on disk. The guard tests need no
 * fixture and call the face and light checks directly or through the dot rules.
 */
#include "accounts/account_store.h"
#include "places/account_files.h"
#include "places/indexes.h"
#include "places/place_fixture.h"
#include "protocol/cards.h"
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "accounts/people.h"
#include "base/app_files.h"
#include "base/http/sniff.h"
#include "fakes/scoped_env.h"
#include "places/dot_rules.h"
#include "places/git_runner.h"
#include "places/place_repos.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "protocol/names.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::slurp;

using testing::spit;

// Account rows have no owner and come out as a bare name, places as owner/name, so one list checks
// both kinds and their order.
std::vector<std::string> namesOf(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.owner.empty() ? r.name : r.owner + "/" + r.name);
  return out;
}

// Gives 0 for success and also for an error that carries no refusal, so a test that expects 0
// looks at the disk as well.
int codeOf(const Err& e) { return e && e->refusal() ? e->refusal()->code : 0; }

// A repositories root in a temporary folder with the accounts ann, bob, carl and torvane, each with an e-mail and
// owning its space, and "root" owning the instance place, where ann views.
class AccountStoreTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    spit(accountFile("torvane"), "token-torvane\n");
    spit(accountFile("torvane") + ".email", "torvane@mail.example.org\n");
    spit(lineFile(PlaceLoc{"torvane", ""}, ".people"), "torvane own\n");  // as start-up makes sure
    spit(lineFile(PlaceLoc{}, ".people"), "root own\nann view\n");
  }
  // Sets a place folder's modification time to a given number of seconds after a fixed moment.
  void age(const std::string& owner, const std::string& name, int seconds) {
    // Access and modification time are both set, so the order doesn't depend on how fast the test
    // runs. Call this after other changes to the place: a new entry in the folder moves its time
    // to now.
    timespec t[2] = {{1700000000 + seconds, 0}, {1700000000 + seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, placeDir(owner, name).c_str(), t, 0), 0);
  }
  Err put(AccountStore& s, const std::string& path, const std::string& bytes) {
    StringBody body(bytes);
    return s.put(path, body);
  }
};

TEST_F(AccountStoreTest, OwnersListingHasSharingAccountsFirstThenPlacesNewestFirst) {
  std::string oldID = place("ann", "old");
  place("ann", "mid");
  place("ann", "new");
  place("bob", "shared");
  place("carl", "private");
  place("carl", "seen");
  share("bob", "shared", "ann view");
  share("carl", "seen", "ann see");  // below view: carl does not count as sharing with ann
  share("ann", "mid", "bob edit");
  commit("ann", "old");
  ASSERT_FALSE(addBranch("ann", "old@draft"));
  age("ann", "old", 10);
  age("ann", "new", 30);
  age("ann", "mid", 20);

  // The store lists plain rows; the folder answer adds what goes with each place and its members.
  AccountStore s("ann", "ann");
  auto listed = s.list("");
  ASSERT_TRUE(listed);
  auto answered = enrichWith(s, "", *listed);
  auto* rows = &answered;
  ASSERT_EQ(rows->size(), 4u);
  const Row& shared = (*rows)[0];
  EXPECT_EQ(shared.name, "bob");
  EXPECT_EQ(shared.key, "bob");
  EXPECT_TRUE(shared.dir);
  EXPECT_TRUE(shared.owner.empty());
  EXPECT_TRUE(shared.id.empty());
  // The ages 30, 20 and 10 decide this order; without them the late commit could have put old
  // first.
  EXPECT_EQ(namesOf({rows->begin() + 1, rows->end()}), (std::vector<std::string>{"ann/new", "ann/mid", "ann/old"}));

  const Row& mid = (*rows)[2];
  EXPECT_EQ(mid.key, "ann/mid");
  EXPECT_TRUE(mid.dir);
  EXPECT_EQ(mid.id, idByLoc("ann", "mid").value_or("?"));
  EXPECT_EQ(mid.branch, "main");
  EXPECT_EQ(mid.role, "own");
  // members counts the owner, so ann and bob make 2. goes counts the others, here 1, and has no
  // such key when there are none, as for old below.
  EXPECT_EQ(mid.members, 2);
  EXPECT_EQ(mid.goes.value("members", 0), 1);
  EXPECT_TRUE(mid.branches.empty());  // one branch: no branch rows

  const Row& old = (*rows)[3];
  EXPECT_EQ(old.id, oldID);
  EXPECT_EQ(old.members, 1);
  EXPECT_FALSE(old.goes.contains("members"));
  std::vector<std::string> branchNames;
  for (const auto& b : old.branches) branchNames.push_back(b.name);
  EXPECT_EQ(branchNames, (std::vector<std::string>{"main", "draft"}));

  Self self = s.self();
  EXPECT_EQ(self.key, "ann");
  EXPECT_TRUE(self.account);
  EXPECT_EQ(self.role, "own");
  EXPECT_EQ(self.shared, (std::vector<std::string>{"bob"}));
  ASSERT_TRUE(self.me);
  EXPECT_EQ(self.me->username, "ann");
  EXPECT_EQ(self.me->email, "ann@mail.example.org");
  EXPECT_EQ(self.me->limit, storageLimit());
}

TEST_F(AccountStoreTest, VisitorsSeeOnlyWhatTheyMay) {
  place("ann", "open");
  place("ann", "forbob");
  place("ann", "closed");
  share("ann", "open", "* view");
  share("ann", "forbob", "bob view");
  place("bob", "mine");
  share("bob", "mine", "ann view");  // ann shares with bob, yet bob's view of ann shows no shared rows
  age("ann", "open", 1);
  age("ann", "forbob", 2);
  age("ann", "closed", 3);
  struct Case {
    std::string who;
    std::vector<std::string> rows;
    std::string role;  // at "open"
  } cases[] = {
      {"bob", {"ann/forbob", "ann/open"}, "see"},
      {"", {"ann/open"}, "see"},
      {"carl", {"ann/open"}, "see"},
  };
  for (const auto& c : cases) {
    AccountStore s("ann", c.who);
    auto rows = s.list("");
    ASSERT_TRUE(rows) << c.who;
    EXPECT_EQ(namesOf(*rows), c.rows) << c.who;
    // open has the smallest age, 1, so it is the last row in each case. The role expected there is
    // see, even though its line gives everyone view.
    EXPECT_EQ(rows->back().role, c.role) << c.who;
    Self self = s.self();
    EXPECT_TRUE(self.shared.empty()) << c.who;
    EXPECT_FALSE(self.me) << c.who;
  }
}

TEST_F(AccountStoreTest, AllAccountsPutTorvaneFirstEachNewestFirst) {
  struct Made {
    std::string owner, name;
    int age;
  } places[] = {{"ann", "a1", 50},     {"ann", "a2", 10}, {"torvane", "t1", 5},
                {"torvane", "t2", 20}, {"bob", "b1", 40}, {"carl", "c1", 60}};
  for (const auto& p : places) {
    place(p.owner, p.name);
    share(p.owner, p.name, "* view");
  }
  place("carl", "hidden");
  for (const auto& p : places) age(p.owner, p.name, p.age);
  age("carl", "hidden", 100);
  // Torvane's two lead with ages 20 and 5, although c1 has 60. The rest follow by age whoever owns
  // them: 60, 50, 40, 10.
  EXPECT_EQ(namesOf(seen("", "")),
            (std::vector<std::string>{"torvane/t2", "torvane/t1", "carl/c1", "ann/a1", "bob/b1", "ann/a2"}));
  // Carl sees his own hidden place too, newest of all but still after torvane's.
  EXPECT_EQ(namesOf(seen("", "carl")), (std::vector<std::string>{"torvane/t2", "torvane/t1", "carl/hidden", "carl/c1",
                                                                 "ann/a1", "bob/b1", "ann/a2"}));
  for (const auto& r : seen("", "")) {
    EXPECT_TRUE(r.role.empty());
    EXPECT_FALSE(r.members);
  }
}

TEST_F(AccountStoreTest, InstanceRootListsPublicPlacesAndHoldsOnlyChats) {
  place("ann", "notes");
  share("ann", "notes", "* view");
  AccountStore instance("", "root");
  auto rows = instance.list("");
  ASSERT_TRUE(rows);
  // No place has a live domain, so none is public.
  EXPECT_TRUE(rows->empty());
  // root owns the instance place, so these refusals come from what this root can hold, not from a
  // role that is too low.
  EXPECT_EQ(codeOf(put(instance, ".name", "Root")), 404);
  EXPECT_FALSE(fs::exists(reposRoot() + "/.name"));
  EXPECT_FALSE(instance.list("notes"));
  EXPECT_EQ(codeOf(instance.remove("notes")), 404);
  EXPECT_EQ(codeOf(instance.move("notes", "other")), 404);
  EXPECT_EQ(codeOf(instance.makePlace("fresh", "")), 404);
  EXPECT_TRUE(placeExists("ann", "notes"));
  EXPECT_FALSE(instance.room().limited);
}

TEST_F(AccountStoreTest, PutsReachOnlyAccountFiles) {
  place("ann", "notes");
  AccountStore s("ann", "ann");
  struct Case {
    std::string path;
    int code;  // 0: written
  } cases[] = {
      {".name", 0},      {".light", 0},    {".people", 0},       {"notes.md", 404},
      {".domains", 404}, {".visits", 404}, {"notes/.name", 404},
  };
  for (const auto& c : cases) {
    // Code, disk and isFile are checked together: a refused path must leave no file behind, and a
    // written one must be found by the store.
    EXPECT_EQ(codeOf(put(s, c.path, "x\n")), c.code) << c.path;
    EXPECT_EQ(fs::exists(placeDir("ann", "") + "/" + c.path), c.code == 0) << c.path;
    EXPECT_EQ(s.isFile(c.path), c.code == 0) << c.path;
  }
  EXPECT_FALSE(fs::exists(placeDir("ann", "notes") + "/.name"));
  EXPECT_EQ(slurp(nameFile("ann")), "x\n");
  auto name = s.read(".name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "x\n");
  EXPECT_FALSE(s.read("notes"));
  EXPECT_FALSE(s.isFile("notes"));
  // Held folders list through the account files; the rest are not held.
  ASSERT_FALSE(s.mkdir(".chats"));
  EXPECT_TRUE(fs::is_directory(placeDir("ann", "") + "/.chats"));
  EXPECT_TRUE(s.list(".chats"));
  EXPECT_FALSE(s.list(".domains"));
  EXPECT_FALSE(s.list("notes"));
  EXPECT_TRUE(s.room().limited);
  EXPECT_EQ(s.room().owner, "ann");
}

TEST_F(AccountStoreTest, PeopleOfAnAccountAsTheCallersRoleShows) {
  // The line for zed names an e-mail address instead of an account, and it is the one that some
  // callers don't get.
  const std::string people = "ann own\n* see\ncat edit\nbob view\nzed@x.io edit\n";
  spit(lineFile(PlaceLoc{"ann", ""}, ".people"), people);
  const std::string shown = "ann own\n* see\ncat edit\nbob view\n";
  struct Case {
    std::string who, want;
  } cases[] = {{"ann", people}, {"cat", people}, {"bob", shown}, {"", shown}, {"dan", shown}};
  // cat's edit is enough for the whole list. bob has view, while dan and the caller without a name
  // fall under the * line, and these three get it without the address.
  for (const auto& c : cases) {
    auto got = AccountStore("ann", c.who).read(".people");
    ASSERT_TRUE(got) << c.who;
    EXPECT_EQ(*got, c.want) << c.who;
  }
}

TEST_F(AccountStoreTest, InstanceOwnerReadsLogPeopleAndDomains) {
  place("ann", "notes");
  spit(lineFile(PlaceLoc{}, ".domains"), "zull.example.net edit\n");
  AccountStore owner("", "root");
  auto log = owner.read("@log");
  ASSERT_TRUE(log);
  auto events = nlohmann::json::parse(*log);
  ASSERT_TRUE(events.is_array());
  // The log comes as a JSON array of events. Other events may stand beside this one, so it is
  // searched for and not compared whole.
  bool madeNotes = false;
  for (const auto& e : events)
    if (e["subject"] == "made notes" && e["author"] == "ann") madeNotes = true;
  EXPECT_TRUE(madeNotes) << *log;

  auto people = owner.read(".people");
  ASSERT_TRUE(people);
  // SetUp wrote just names and roles; the e-mail address of each account is added on reading.
  EXPECT_EQ(*people, "root own root@mail.example.org\nann view ann@mail.example.org\n");

  auto domains = owner.read(".domains");
  ASSERT_TRUE(domains);
  // The service's own domain is put in front on reading. It isn't in the file, so it still shows
  // once the file is removed.
  EXPECT_EQ(*domains, serviceDomain() + "\nzull.example.net edit\n");
  fs::remove(lineFile(PlaceLoc{}, ".domains"));
  EXPECT_EQ(owner.read(".domains").value_or("?"), serviceDomain() + "\n");

  // ann has view on the instance place, and carl and the caller without a name have no line there;
  // neither is enough for these three paths.
  for (std::string who : {"ann", "", "carl"}) {
    AccountStore other("", who);
    for (std::string path : {"@log", ".people", ".domains"}) EXPECT_FALSE(other.read(path)) << who << " " << path;
  }
  Self self = owner.self();
  EXPECT_TRUE(self.account);
  EXPECT_EQ(self.role, "own");
  EXPECT_TRUE(self.shared.empty());
  ASSERT_TRUE(self.me);
  EXPECT_EQ(self.me->username, "root");
  // A viewer of the instance place is told who they are too.
  auto viewer = AccountStore("", "ann").self();
  ASSERT_TRUE(viewer.me);
  EXPECT_EQ(viewer.me->email, "ann@mail.example.org");
  EXPECT_EQ(viewer.role, "view");
}

TEST_F(AccountStoreTest, MakePlaceRenamesByIDAddsBranchesAndRefuses) {
  std::string oldID = place("ann", "old");
  std::string bobsID = place("bob", "theirs");
  place("ann", "notes");
  commit("ann", "notes");
  AccountStore s("ann", "ann");

  // With the id of a place ann owns, makePlace renames that place: the name changes and the id
  // stays.
  ASSERT_FALSE(s.makePlace("new", oldID));
  EXPECT_FALSE(placeExists("ann", "old"));
  EXPECT_TRUE(placeExists("ann", "new"));
  EXPECT_EQ(idByLoc("ann", "new").value_or(""), oldID);

  // An editor of ann's space may make places but not rename hers by id.
  std::string keptID = place("ann", "kept");
  std::ofstream(dir.path() + "/repos/ann/.people") << "ann own\ncarl edit\n";
  EXPECT_EQ(codeOf(AccountStore("ann", "carl").makePlace("renamed", keptID)), 404);
  EXPECT_TRUE(placeExists("ann", "kept"));
  EXPECT_FALSE(placeExists("ann", "renamed"));

  // Owning her own space gives ann no hold on bob's id: his place stays and no new one is made.
  EXPECT_EQ(codeOf(s.makePlace("stolen", bobsID)), 404);
  EXPECT_FALSE(placeExists("ann", "stolen"));
  EXPECT_TRUE(placeExists("bob", "theirs"));

  ASSERT_FALSE(s.makePlace("notes@draft", ""));
  EXPECT_TRUE(placeExists("ann", "notes@draft"));
  // A branch id names a branch, not a place to rename.
  EXPECT_EQ(codeOf(s.makePlace("other", oldID + "@x")), 404);

  const std::string unknown = "7d1f6a52-3c4b-4e8a-9b0c-1d2e3f405162";
  // A well-formed id that no place has isn't refused: the new place takes it as its own.
  ASSERT_FALSE(s.makePlace("fresh", unknown));
  made.push_back(unknown);
  EXPECT_EQ(idByLoc("ann", "fresh").value_or(""), unknown);
  EXPECT_EQ(locByID(unknown), (PlaceLoc{"ann", "fresh"}));

  struct Case {
    std::string name, id;
    int code;
  } refused[] = {
      {"new", "", 404},         // taken
      {"notes", oldID, 404},    // taken, even with an id
      {"Bad Name", "", 400},    // not its own Latin form
      {"odd", "../../x", 404},  // not an id
      {"odd", "ABCDEF", 404},   // not an id
  };
  // oldID belongs to new by now, so its case asks to rename new to the taken name notes. The badly
  // formed name is the one 400; the other four give 404.
  for (const auto& c : refused) EXPECT_EQ(codeOf(s.makePlace(c.name, c.id)), c.code) << c.name << " " << c.id;
  EXPECT_FALSE(placeExists("ann", "odd"));

  // mkdir of a name that is not an account file makes a place.
  ASSERT_FALSE(s.mkdir("more"));
  EXPECT_TRUE(placeExists("ann", "more"));
  if (auto id = idByLoc("ann", "more")) made.push_back(*id);
}

TEST_F(AccountStoreTest, DeletesAndMovesOfPlacesAndFiles) {
  place("ann", "gone");
  place("ann", "moving");
  spit(nameFile("ann"), "Ann\n");
  AccountStore s("ann", "ann");
  ASSERT_FALSE(s.remove("gone"));
  EXPECT_FALSE(placeExists("ann", "gone"));
  EXPECT_EQ(codeOf(s.remove("gone")), 404);
  EXPECT_EQ(codeOf(s.remove("../bob")), 404);
  ASSERT_FALSE(s.remove(".name"));
  EXPECT_FALSE(fs::exists(nameFile("ann")));
  EXPECT_EQ(codeOf(s.remove(".name")), 404);

  ASSERT_FALSE(s.move("moving", "moved"));
  EXPECT_TRUE(placeExists("ann", "moved"));
  EXPECT_FALSE(placeExists("ann", "moving"));
  EXPECT_EQ(codeOf(s.move("moving", "again")), 404);
  // Written again after the delete above, so that the refused move has a file it could have lost.
  // Both names are account files, yet move is for places.
  spit(nameFile("ann"), "Ann\n");
  EXPECT_EQ(codeOf(s.move(".name", ".light")), 404);
  EXPECT_TRUE(fs::exists(nameFile("ann")));
}

TEST_F(AccountStoreTest, MembersAndSharers) {
  place("ann", "own");
  place("bob", "b1");
  place("bob", "b2");
  place("carl", "c1");
  place("torvane", "t1");
  share("bob", "b2", "ann view");
  share("bob", "b1", "ann edit");
  share("carl", "c1", "ann see");
  share("torvane", "t1", "* view");  // everyone may see it, which is not sharing
  share("torvane", "t1", "carl view");
  // ann's own place counts, then those where a line names her with view or more. carl's see is too
  // low, and the * line names nobody. b1 comes before b2 although b2 was shared first.
  EXPECT_EQ(memberPlaces("ann"), (std::vector<PlaceLoc>{{"ann", "own"}, {"bob", "b1"}, {"bob", "b2"}}));
  EXPECT_EQ(sharedWith("ann"), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(sharedWith("carl"), (std::vector<std::string>{"torvane"}));
  EXPECT_EQ(accountID("ann"), "@ann");
}

TEST(AccountGuards, Face) {
  // The signature has no zero byte, so a plain literal holds all of it; the zeros after it need an
  // explicit count. The type is checked first, so that the image one byte too large is refused for
  // its size.
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string(8, '\0');
  ASSERT_EQ(sniffContentType(png).rfind("image/", 0), 0u);
  // n is the whole size with the 16 bytes of png included, so 2097152 gives exactly 2 × 1024 ×
  // 1024 bytes. It must be at least 16, or the subtraction wraps.
  auto padded = [&](size_t n) { return png + std::string(n - png.size(), 'x'); };
  struct Case {
    std::string what;
    std::optional<std::string> now;
    bool passes;
  } cases[] = {
      {"delete", std::nullopt, true},
      {"2 MiB image", padded(2097152), true},
      {"one byte more", padded(2097153), false},
      {"small image", png, true},
      {"text", std::string("hello, this is not a face\n"), false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    // Left unset it means the file is deleted, which passes; an empty string means an empty file,
    // which doesn't. The view points into c, which outlives the call.
    std::optional<std::string_view> now;
    if (c.now) now = *c.now;
    Err e = aFace(PlaceLoc{"ann", ""}, "ann", "", now);
    EXPECT_EQ(!e, c.passes) << c.what;
    if (e) {
      ASSERT_TRUE(e->refusal()) << c.what;
      EXPECT_EQ(e->refusal()->code, 400);
      EXPECT_EQ(e->refusal()->words, "a face is an image of 2MB at most");
    }
  }
}

TEST(AccountGuards, Light) {
  struct Case {
    std::optional<std::string> now;
    bool passes;
  } cases[] = {
      {std::nullopt, true}, {"light", true}, {"dark", true},    {"dark\n", false},
      {"", false},          {"Dark", false}, {" light", false}, {"dim", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> now;
    if (c.now) now = *c.now;
    Err e = aLight(PlaceLoc{"ann", ""}, "ann", "light", now);
    EXPECT_EQ(!e, c.passes) << c.now.value_or("(delete)");
    if (e) {
      ASSERT_TRUE(e->refusal());
      EXPECT_EQ(e->refusal()->code, 400);
      EXPECT_EQ(e->refusal()->words, "a light is light or dark");
    }
  }
}

// The guards fit the dot rules' slots: handed in, they are the ones a write of those names meets.
TEST(AccountGuards, HandedToTheDotRules) {
  makeDotRules(aFace, aLight);
  const auto& light = dotRules().at(".light").guard;
  ASSERT_TRUE(light);
  EXPECT_FALSE(light(PlaceLoc{"ann", ""}, "ann", "", std::string_view("dark")));
  EXPECT_TRUE(light(PlaceLoc{"ann", ""}, "ann", "", std::string_view("dark\n")));
  const auto& face = dotRules().at(".avatar").guard;
  ASSERT_TRUE(face);
  Err e = face(PlaceLoc{"ann", ""}, "ann", "", std::string_view(""));
  ASSERT_TRUE(e && e->refusal());
  EXPECT_EQ(e->refusal()->code, 400);
  // The rules are shared by the whole process, so they are built again without these two guards
  // for the tests that follow.
  makeDotRules();
}

TEST_F(AccountStoreTest, ACopyHoldsOnlyWhatTheTreeShowsAndIsCommittedAsACopy) {
  place("ann", "site");
  // This line is what lets bob copy the site; ann's diary below has none and gives him a 404.
  share("ann", "site", "bob view");
  std::string src = placeDir("ann", "site");
  spit(src + "/index.html", "<p>hi</p>");
  spit(src + "/docs/a.md", "a\n");
  // These must stay out: dot files at the top or deeper, a folder that starts with @, and GIT~1,
  // the short name Windows can give to .git. Of the dot names here, .well-known is the one that is
  // copied.
  spit(src + "/.hidden", "x");
  spit(src + "/docs/.env", "secret");
  spit(src + "/.well-known/security.txt", "contact\n");
  spit(src + "/@odd/x", "x");
  spit(src + "/docs/GIT~1/x", "x");
  // An executable bit to look for in the copy, which must keep the mode and not just the bytes.
  ASSERT_EQ(chmod((src + "/docs/a.md").c_str(), 0755), 0);

  AccountStore bobs("bob", "bob");
  ASSERT_FALSE(bobs.copyFrom("mine", "https://localhost/@ann/site/"));
  std::string copy = placeDir("bob", "mine");
  if (auto id = idByLoc("bob", "mine")) made.push_back(*id);
  EXPECT_EQ(slurp(copy + "/index.html"), "<p>hi</p>");
  EXPECT_EQ(slurp(copy + "/docs/a.md"), "a\n");
  EXPECT_EQ(slurp(copy + "/.well-known/security.txt"), "contact\n");
  struct stat st;
  ASSERT_EQ(::stat((copy + "/docs/a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const char* gone : {"/.hidden", "/docs/.env", "/@odd", "/docs/GIT~1"})
    EXPECT_FALSE(fs::exists(copy + gone)) << gone;
  // The commit's author is bob, who copies, not ann. The subject takes the address without its
  // scheme, its @ and the last slash.
  auto log = gitAt(copy, {"log", "-1", "--format=%an|%s"});
  EXPECT_EQ(log.first, "bob|A copy of localhost/ann/site");
  EXPECT_EQ(gitAt(copy, {"status", "--porcelain"}).first, "");

  // What the caller may not see is not there to copy; a taken name is refused.
  place("ann", "diary");
  EXPECT_EQ(codeOf(bobs.copyFrom("other", "@ann/diary")), 404);
  EXPECT_EQ(codeOf(bobs.copyFrom("mine", "@ann/site")), 404);
  EXPECT_FALSE(fs::exists(placeDir("bob", "other")));
}

TEST_F(AccountStoreTest, ACopyOverTheRoomLeavesNothingBehind) {
  place("ann", "site");
  spit(placeDir("ann", "site") + "/big.bin", std::string(100000, 'x'));
  testing::ScopedEnv env;
  // The 100000 bytes are already counted in storageUsed, so the limit leaves room for 50000 more,
  // half of what a second copy of the file needs.
  env.set("TORVANE_STORAGE_LIMIT", std::to_string(storageUsed("ann") + 50000));
  AccountStore anns("ann", "ann");
  EXPECT_EQ(codeOf(anns.copyFrom("again", "@ann/site")), 402);
  // Both the folder and the id must be gone, or the name would stay taken by a copy that failed.
  EXPECT_FALSE(fs::exists(placeDir("ann", "again")));
  EXPECT_FALSE(idByLoc("ann", "again").has_value());
}

}  // namespace
}  // namespace torvane
