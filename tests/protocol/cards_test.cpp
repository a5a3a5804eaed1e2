/*
 * Checks which files stand for a folder on its card, what a card row carries, and what enriching
 * adds to a plain listing: covers, texts, views, branches and presence. Tests of the choice itself
 * mostly build a MapStore in memory, while those that need view modules, git refs or shared places
 * use a DiskStore or AccountStore over real folders. Covers are compared as lists of names, so
 * their order counts as much as their content.
 */
#include "protocol/cards.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/account_store.h"
#include "base/json/json.h"
#include "live/events.h"
#include "places/git_runner.h"
#include "places/place_fixture.h"
#include "protocol/map_store.h"
#include "protocol/names.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::MapStore;
using testing::spit;

std::vector<std::string> namesOf(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// A listing that fails counts as an empty one, so a wrong folder and a wrong name both end in
// "(missing)" and show up as a failed comparison.
std::string idOf(Store& s, const std::string& folder, const std::string& name) {
  for (const auto& r : s.list(folder).value_or(std::vector<Row>{}))
    if (r.name == name) return r.id;
  return "(missing)";
}

// A folder without a card gives "(none)", which keeps it apart from a folder whose card has an
// empty cover.
std::vector<std::string> coverOf(Store& s, const std::string& folder) {
  auto cover = cardOf(s, folder);
  EXPECT_TRUE(cover) << folder;
  return cover ? namesOf(*cover) : std::vector<std::string>{"(none)"};
}

// The tables of drawn and media kinds come from the app; the place tests' root gives them.
using CardTest = testing::PlaceFixture;

TEST_F(CardTest, TheIndexStandsAloneAndOnlyAnExactDrawnOne) {
  struct Case {
    std::vector<std::string> listing;  // in the store's own order
    std::vector<std::string> cover;
  };
  // index.html wins wherever it is listed. Among the other drawable indexes the first one listed
  // wins, as the two cases with index.md and index.txt in either order show.
  const std::vector<Case> cases = {
      {{"index.md", "index.html", "a.png"}, {"index.html"}},
      {{"index.html", "index.md"}, {"index.html"}},
      {{"index.md", "b.txt"}, {"index.md"}},
      {{"index.txt", "index.md"}, {"index.txt"}},
      {{"index.md", "index.txt"}, {"index.md"}},
      // Not exactly "index." and its own extension: an ordinary child.
      {{"Index.html", "b.md"}, {"b.md", "Index.html"}},
      // No view for it: neither index nor child.
      {{"index.abc", "z.md"}, {"z.md"}},
      // Dot entries never show; kinds the app can't draw neither.
      {{".a.png", "notes.zzz", "z.md"}, {"z.md"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    MapStore s;
    // Indexing the map creates the root folder, so the case without files is an empty folder that
    // exists. A folder that doesn't exist gives no card at all, as the end of the test shows.
    s.folders[""];
    for (const auto& name : c.listing) s.file("", name, "x");
    EXPECT_EQ(coverOf(s, ""), c.cover) << ::testing::PrintToString(c.listing);
  }
  MapStore none;
  EXPECT_FALSE(cardOf(none, "missing"));
  EXPECT_FALSE(cardPick(none, "missing"));
}

TEST_F(CardTest, AnOwnViewMakesAnIndex) {
  std::string root = dir.path() + "/tree";
  spit(root + "/a/b/index.abc", "abc");
  spit(root + "/a/b/other.md", "o");
  DiskStore s(root, "local", "");
  // Without a module for it, index.abc is neither the index nor a child.
  EXPECT_EQ(coverOf(s, "a/b"), std::vector<std::string>{"other.md"});

  // The module lies in a, one level above the listed folder a/b, so the search has to climb. The
  // view's name is its path from the store's root, a/abc.js.
  spit(root + "/a/abc.js", "export default {}");
  auto cover = cardOf(s, "a/b");
  ASSERT_TRUE(cover);
  ASSERT_EQ(namesOf(*cover), std::vector<std::string>{"index.abc"});
  ASSERT_TRUE((*cover)[0].view);
  EXPECT_EQ((*cover)[0].view->name, "a/abc.js");
  EXPECT_EQ((*cover)[0].text, "abc");

  // The same module read as a view row.
  auto view = viewOf(s, "a/b", "abc");
  ASSERT_TRUE(view);
  EXPECT_EQ(toWire(rowJSON(*view)),
            R"({"name":"a/abc.js","dir":false,"size":0,"id":")" + idOf(s, "a", "abc.js") + R"("})");
  EXPECT_FALSE(viewOf(s, "a/b", "md"));
  // A folder of that name is no module.
  fs::remove(root + "/a/abc.js");
  fs::create_directories(root + "/abc.js");
  EXPECT_FALSE(viewOf(s, "a/b", "abc"));
}

TEST_F(CardTest, PicturesFirstInNaturalOrderAndAtMostFive) {
  MapStore s;
  // Numbers in names compare by value, so img9 comes before img10, where a plain string compare
  // would put img10 first. Of the seven pictures img11 and img20 fall past the fifth slot, and so
  // do notes.md and the three folders.
  for (const char* name :
       {"img10.png", "notes.md", "img9.png", "img1.png", "img2.jpg", "img3.gif", "img20.webp", "img11.png"})
    s.file("", name, "");
  for (const char* folder : {"a", "b", "c"}) {
    s.dir("", folder);
    s.file(folder, "x.md", "x");
  }
  EXPECT_EQ(coverOf(s, ""), (std::vector<std::string>{"img1.png", "img2.jpg", "img3.gif", "img9.png", "img10.png"}));
  // Folders come with the other children, and a folder shows the file that stands for it.
  MapStore few;
  few.file("", "z.png", "");
  few.dir("", "pics");
  few.file("pics", "b.md", "b");
  few.file("pics", "a.png", "");
  few.file("", "m.md", "");
  // pics/a.png follows m.md although it is a picture: the folder is sorted by its own name among
  // the other children, whatever file stands for it.
  EXPECT_EQ(coverOf(few, ""), (std::vector<std::string>{"z.png", "m.md", "pics/a.png"}));
  auto picked = cardPick(few, "pics");
  ASSERT_TRUE(picked);
  // cardPick names the file as seen inside the folder; the cover above has the folder's name in
  // front.
  EXPECT_EQ(picked->name, "a.png");
}

TEST_F(CardTest, EmptyFoldersCountTowardTheFive) {
  MapStore s;
  s.dir("", "a");
  s.dir("", "b");
  s.file("", "c.html", "<p>");
  // The empty a and b use two of the five slots and show nothing, and c.html takes the third.
  EXPECT_EQ(coverOf(s, ""), std::vector<std::string>{"c.html"});

  MapStore crowded;
  for (const char* folder : {"a", "b", "c", "d", "e"}) crowded.dir("", folder);
  crowded.file("", "z.html", "<p>");
  // The five empty folders sort ahead of z.html and fill every slot, so the cover is empty
  // although there is a file that could be drawn.
  EXPECT_EQ(coverOf(crowded, ""), std::vector<std::string>{});
  // A folder that holds only folders has nothing to stand for it.
  MapStore nested;
  nested.dir("", "outer");
  nested.dir("outer", "inner");
  nested.file("outer/inner", "deep.md", "d");
  EXPECT_EQ(coverOf(nested, ""), std::vector<std::string>{});
}

TEST_F(CardTest, CardTextsOnlyForSmallTextFiles) {
  struct Case {
    std::string label, bytes;
    bool text;
  };
  // The é takes two bytes, so the string starts at 6 bytes and the loop adds 94 more to reach 100.
  std::string utf8 = "caf\xc3\xa9 ";
  while (utf8.size() < 100) utf8 += "x";
  // 4096 bytes is the largest size that still gets a text. The NUL case passes its length, 5,
  // because a std::string made from the bare literal would end at the NUL and hold just "ab". In
  // the last two, c0 af spells a slash in two bytes where one is required, and ed a0 80 would be
  // U+D800, which UTF-8 excludes.
  const std::vector<Case> cases = {
      {"5000 bytes", std::string(5000, 'a'), false},
      {"4096 bytes", std::string(4096, 'a'), true},
      {"4097 bytes", std::string(4097, 'a'), false},
      {"100 bytes of UTF-8", utf8, true},
      {"a NUL byte", std::string("ab\0cd", 5), false},
      {"empty", "", false},
      {"not UTF-8", "ab\xff", false},
      {"a cut sequence", "ab\xc3", false},
      {"an overlong form", "\xc0\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    MapStore s;
    Row entry = s.file("", "f.txt", c.bytes);
    // The path to read and the name to show are separate arguments: the bytes come from f.txt, the
    // row is called shown/f.txt, and size and id stay those of the entry.
    Row card = cardRow(s, "f.txt", "shown/f.txt", entry);
    EXPECT_EQ(card.name, "shown/f.txt") << c.label;
    EXPECT_EQ(card.size, int64_t(c.bytes.size())) << c.label;
    EXPECT_EQ(card.id, "id-f.txt") << c.label;
    EXPECT_EQ(card.text, c.text ? c.bytes : "") << c.label;
    // wordsIn has no size limit of its own.
    EXPECT_EQ(wordsIn(s, "f.txt").empty(), !c.text && c.label != "5000 bytes" && c.label != "4097 bytes") << c.label;
  }
}

TEST_F(CardTest, APlaceSeenFromItsAccount) {
  place("ann", "site");
  spit(placeDir("ann", "site") + "/index.html", "<h1>site</h1>");
  spit(lineFile(PlaceLoc{"ann", "site"}, ".domains"), "example.org\nann@example.org\n");
  place("ann", "plain");
  spit(placeDir("ann", "plain") + "/index.html", "<h1>plain</h1>");
  place("ann", "other");
  spit(placeDir("ann", "other") + "/a.md", "a");
  spit(lineFile(PlaceLoc{"ann", "other"}, ".domains"), "other.example.org\n");
  place("ann", "view");
  spit(placeDir("ann", "view") + "/a.abc", "x");
  spit(placeDir("ann", "view") + "/abc.js", "export default {}");

  AccountStore s("ann", "ann");
  auto cover = cardOf(s, "");
  ASSERT_TRUE(cover);
  std::map<std::string, Row> byName;
  for (const auto& r : *cover) byName[r.name] = r;
  // Counted before the lookups below, since operator[] adds an empty row for a name that isn't
  // there.
  ASSERT_EQ(byName.size(), 4u) << ::testing::PrintToString(namesOf(*cover));
  // Only the index.html standing for a place carries its first domain.
  EXPECT_EQ(byName["site/index.html"].live, "example.org");
  EXPECT_EQ(byName["plain/index.html"].live, "");
  EXPECT_EQ(byName["other/a.md"].live, "");
  // A view found from the place's own root is shown under the place's name.
  ASSERT_TRUE(byName["view/a.abc"].view);
  EXPECT_EQ(byName["view/a.abc"].view->name, "view/abc.js");
  EXPECT_EQ(byName["site/index.html"].text, "<h1>site</h1>");
}

TEST_F(CardTest, BranchesInOrderWithCoversAtTheirHeads) {
  std::string root = dir.path() + "/repo";
  fs::create_directories(root);
  auto git = [&](std::vector<std::string> args) {
    // The identity goes along with each call, so the commits work on a machine where git has no
    // user configured.
    std::vector<std::string> all = {"-c", "user.email=t@t.io", "-c", "user.name=t"};
    all.insert(all.end(), args.begin(), args.end());
    auto got = gitAt(root, all);
    EXPECT_TRUE(got.second) << args[0];
    return got.first;
  };
  // Naming the branch here matters, since git's default for the first branch depends on its
  // configuration.
  git({"init", "-q", "-b", "main"});
  spit(root + "/a.md", "a");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "one"});
  git({"checkout", "-q", "-b", "b9"});
  spit(root + "/nine.md", "9");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "nine"});
  // Read while b9 is checked out, so HEAD is the commit that holds nine.md.
  std::string nine = git({"rev-parse", "HEAD"});
  git({"checkout", "-q", "main"});
  // Made after the return to main, so b10 points at the first commit and has a.md alone.
  git({"branch", "b10"});
  // A tag that shares a branch's name does not change what the branch's card shows.
  git({"tag", "b9", "main"});
  // The branch being served is read from the working folder, so main's cover includes this file.
  // b10 stands at the same commit and shows only a.md.
  spit(root + "/fresh.md", "not committed");

  auto row = [](const std::string& name) {
    Row r;
    r.name = name;
    r.key = "ann/repo@" + name;
    return r;
  };
  DiskStore place(root, "pid", "");
  // The rows go in out of order. The branch named in the first argument comes out first and the
  // rest in natural order, b9 ahead of b10.
  auto rows = branchCards("main", {row("b10"), row("gone"), row("main"), row("b9")}, place);
  ASSERT_EQ(namesOf(rows), (std::vector<std::string>{"main", "b9", "b10", "gone"}));
  // main is shown from the folder and not from a commit, so its head stays empty.
  EXPECT_EQ(rows[0].head, "");
  EXPECT_EQ(namesOf(rows[0].cover), (std::vector<std::string>{"a.md", "fresh.md"}));
  EXPECT_EQ(rows[1].head, nine);
  EXPECT_EQ(namesOf(rows[1].cover), (std::vector<std::string>{"a.md", "nine.md"}));
  EXPECT_EQ(rows[1].cover[1].text, "9");
  EXPECT_EQ(namesOf(rows[2].cover), std::vector<std::string>{"a.md"});
  EXPECT_FALSE(rows[2].head.empty());
  // A branch without a local ref keeps its row bare.
  EXPECT_EQ(rows[3].head, "");
  EXPECT_TRUE(rows[3].cover.empty());
  EXPECT_EQ(rows[3].key, "ann/repo@gone");
}

TEST_F(CardTest, EnrichTextsInChatsAndVisitsOnly) {
  std::string root = dir.path() + "/tree";
  // 5000 bytes is more than a card's text may have, so a text found here can come only from the
  // rule for chats and visits.
  std::string big(5000, 'm');
  for (const char* folder : {".chats/C1", ".visits", "notes", ".chats", ".chats/C1/drafts"}) {
    spit(root + "/" + folder + "/f.json", big);
  }
  DiskStore s(root, "local", "");
  for (const std::string folder : {".chats/C1", ".visits", "notes", ".chats", ".chats/C1/drafts"}) {
    auto rows = s.list(folder);
    ASSERT_TRUE(rows) << folder;
    // The rule covers the files directly in one chat's folder or in .visits. It reaches neither
    // .chats itself nor the drafts folder inside a chat.
    bool whole = folder == ".chats/C1" || folder == ".visits";
    for (const auto& r : enrichWith(s, folder, *rows)) {
      // Some of these listings hold folders as well, such as C1 in .chats and drafts in C1, and
      // those have no text to compare.
      if (r.dir) continue;
      EXPECT_EQ(r.text, whole ? big : "") << folder << "/" << r.name;
    }
  }
}

TEST_F(CardTest, EnrichPresenceCoversAndViews) {
  std::string root = dir.path() + "/tree";
  spit(root + "/docs/a.md", "a");
  spit(root + "/t.abc", "t");
  spit(root + "/abc.js", "export default {}");
  spit(root + "/.dot/b.md", "b");
  DiskStore s(root, "local", "");

  // Presence is kept under a key: "@" and the account's name for an account row, the id for a
  // place's row. That is how annie and pid-seen find their rows below.
  Joined ann = join("@annie", "bob", "s1");
  Joined placed = join("pid-seen", "carl", "s2");
  auto rows = *s.list("");
  // The three rows added by hand bring in what the listing of this tree was not given: an account,
  // a place with a known id and a backstage folder.
  Row account;
  account.name = "annie";
  account.key = "annie";
  account.dir = true;
  rows.push_back(account);
  Row seen;
  seen.name = "seen";
  seen.dir = true;
  seen.id = "pid-seen";
  rows.push_back(seen);
  Row backstage;
  backstage.name = ".stage";
  backstage.dir = true;
  backstage.back = true;
  rows.push_back(backstage);
  // Written after the listing was taken, so the only .stage row is the one above with back set.
  spit(root + "/.stage/s.md", "s");

  std::map<std::string, Row> got;
  for (auto& r : enrichWith(s, "", rows)) got[r.name] = r;
  // Presence is read while enrichWith runs, so leaving any earlier would empty the here lists.
  // Both leave before the ASSERTs, which return from the test when they fail.
  ann.leave();
  placed.leave();

  ASSERT_EQ(got["annie"].here.size(), 1u);
  EXPECT_EQ(got["annie"].here[0].who, "bob");
  ASSERT_EQ(got["seen"].here.size(), 1u);
  EXPECT_EQ(got["seen"].here[0].who, "carl");
  EXPECT_TRUE(got["t.abc"].here.empty());
  // An account row gets no cover; a folder does; a dot folder only from the backstage.
  EXPECT_TRUE(got["annie"].cover.empty());
  EXPECT_EQ(namesOf(got["docs"].cover), std::vector<std::string>{"a.md"});
  EXPECT_TRUE(got[".dot"].cover.empty());
  EXPECT_EQ(namesOf(got[".stage"].cover), std::vector<std::string>{"s.md"});
  ASSERT_TRUE(got["t.abc"].view);
  EXPECT_EQ(got["t.abc"].view->name, "abc.js");
  EXPECT_FALSE(got["abc.js"].view);
}

TEST_F(CardTest, AccountListingsCarryCovers) {
  place("bob", "pub");
  spit(placeDir("bob", "pub") + "/index.html", "<p>pub</p>");
  share("bob", "pub", "ann view");
  place("bob", "secret");
  spit(placeDir("bob", "secret") + "/index.html", "<p>secret</p>");
  std::string site = place("ann", "site");
  spit(placeDir("ann", "site") + "/a.md", "a");
  // draft is made from this commit, which gives it a head and a.md for its cover.
  commit("ann", "site");
  // An Err that holds nothing means success, hence ASSERT_FALSE.
  ASSERT_FALSE(addBranch("ann", "site@draft"));
  spit(lineFile(PlaceLoc{"ann", "site"}, ".domains"), "example.org\n");

  // The store lists plain rows; the folder answer puts the cards on them.
  AccountStore s("ann", "ann");
  auto listed = s.list("");
  ASSERT_TRUE(listed);
  auto carded = enrichWith(s, "", *listed);
  auto* rows = &carded;
  ASSERT_GE(rows->size(), 2u);
  // The sharing account's space as ann sees it: only the place shared with her.
  const Row& bob = (*rows)[0];
  EXPECT_EQ(bob.name, "bob");
  // secret was never shared with ann, so it must not appear here even though it has an index.html
  // of its own.
  EXPECT_EQ(namesOf(bob.cover), std::vector<std::string>{"pub/index.html"});
  const Row* mine = nullptr;
  for (const auto& r : *rows)
    if (r.name == "site") mine = &r;
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->live, "example.org");
  // .domains has the single line example.org, and goes lists the www name beside it.
  EXPECT_EQ(mine->goes["sites"], nlohmann::ordered_json::array({"example.org", "www.example.org"}));
  // Not alphabetical: main, the branch being served, comes ahead of draft.
  ASSERT_EQ(namesOf(mine->branches), (std::vector<std::string>{"main", "draft"}));
  EXPECT_EQ(namesOf(mine->branches[0].cover), std::vector<std::string>{"a.md"});
  EXPECT_FALSE(mine->branches[1].head.empty());
  EXPECT_EQ(namesOf(mine->branches[1].cover), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace torvane
