/*
 * Drives DiskStore against real folders and git repositories in a temporary directory, checking
 * both what its calls return and what is left on disk. The fixture starts a place for ann, and
 * tests open stores over it under the name and role they need. A path lands either in the working
 * tree or in the backstage folder inside .git, so many tests write straight to one of the two and
 * then look through the store, or the other way round. LocalFolderTest adds cloned checkouts and
 * hooks that answer for the machine's own folders.
 */
#include "places/disk_store.h"
#include "cloud/tables.h"
#include "live/chat_store.h"
#include "places/indexes.h"
#include "protocol/cards.h"
#include "support/files.h"
#include "support/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/app_files.h"
#include "base/json/json.h"
#include "live/chat_files.h"
#include "live/events.h"
#include "places/dot_rules.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "protocol/names.h"
#include "support/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::commitAll;
using testing::found;
using testing::git;
using testing::missing;

using testing::slurp;

using testing::spit;

// Uses lstat, so a dangling link counts as existing. The tests that remove links need this, since
// stat would report on the target instead.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Gives the mode of the entry itself and not of a link's target, so S_ISREG on the result tells
// whether a put has replaced a link. The struct starts zeroed, so a missing path gives 0, which
// matches none of the expected modes.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode;
}

// Keeps the order of the rows, so comparing the names checks the listing's sorting as well as its
// content.
std::vector<std::string> namesOf(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// Collects put temporaries lying directly in one folder; it does not go below, so callers ask
// about each folder they care for. The folder must exist, because directory_iterator throws on a
// missing one.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".zull-put-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Gives some bytes, then fails, as a cut connection does.
class Broken : public BodyReader {
 public:
  // The first call gives up to three bytes and the second fails, so the error arrives when part of
  // the body is already in. The min keeps the copy within a buffer shorter than three.
  Result<size_t> read(char* buf, size_t n) override {
    if (given_) return Error("connection reset");
    given_ = true;
    size_t k = std::min<size_t>(n, 3);
    memcpy(buf, "new", k);
    return k;
  }

 private:
  bool given_ = false;
};

// A repositories root in a temporary folder with ann's place "notes".
class DiskStoreTest : public ::testing::Test {
 protected:
  // The repositories root is pointed into the temporary folder before initPaths and startPlace
  // run, so that placeDir resolves beneath it. A failed ASSERT here also keeps the test body from
  // running with root unset.
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    auto made = startPlace("ann", "notes", notesID);
    ASSERT_TRUE(made.ok()) << made.error().text();
    root = placeDir("ann", "notes");
    stage = root + "/.git/backstage";
  }
  // Undoes what would outlive the temporary folder. The same notesID is given to startPlace for
  // each test, so its entry must go before the next SetUp.
  void TearDown() override {
    idDel(notesID);
    unsetenv("TORVANE_REPOS_DIR");
  }
  // Opens a store with a loc, so the role filters what it shows. Tests that want an unfiltered
  // store construct one with an empty PlaceLoc instead. The role is taken as given and need not
  // match the .people file.
  DiskStore as(const std::string& who, const std::string& role) {
    return DiskStore(root, notesID, who, PlaceLoc{"ann", "notes"}, role);
  }
  // An Err is false on success, so EXPECT_FALSE(put(...)) means that the write went through.
  Err put(DiskStore& s, const std::string& path, const std::string& bytes) {
    StringBody body(bytes);
    return s.put(path, body);
  }

  testing::TempDir dir;
  testing::TestPlatform platform;
  // SelfOfAPlace spells this id out inside its expected JSON, so the two must change together.
  const std::string notesID = "0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00";
  std::string root, stage;
};

// Stricter than testing that an error is set: a success, or an error that carries no refusal,
// gives false, and so does a refusal with another code.
bool isNoSuchPath(const Err& e) { return e && e->refusal() && e->refusal()->code == 404; }

// The true rows are spellings that some file systems treat as .git: other letter case, trailing
// dots and spaces, the short name git~1, and invisible characters inside the name. gitName judges
// one segment, while inGit splits a path and judges its segments, so a/.GIT/config is inside but
// a/b.git/c is not.
TEST(GitNames, Table) {
  struct Case {
    const char* name;
    bool git;
  } cases[] = {
      {".git", true},  {".GIT", true},       {".Git.", true},      {".git. . ", true},   {"git~1", true},
      {"GIT~1", true}, {".g\u200cit", true}, {"\ufeff.git", true}, {".git\u202e", true}, {".g\u206ait", true},
      {".gİt", true},  {".gitx", false},     {"git", false},       {".gi", false},       {"x.git", false},
      {"", false},     {".git/", false},  // a segment never holds "/": inGit splits first
  };
  for (const auto& c : cases) EXPECT_EQ(gitName(c.name), c.git) << c.name;
  EXPECT_TRUE(inGit("a/.GIT/config"));
  EXPECT_TRUE(inGit("git~1"));
  EXPECT_FALSE(inGit("a/b.git/c"));
}

// The prefix .zull-put- counts in whichever segment it starts, and the bare prefix is enough.
// Unlike git names it is case-sensitive: .ZULL-PUT-0a1b2c3d is an ordinary path. The last dash
// belongs to it, so .zull-put.txt is ordinary too.
TEST(SystemPaths, GitNamesAndPutTemporaries) {
  struct Case {
    const char* path;
    bool system;
  } cases[] = {
      {".git", true},
      {"a/.GIT/config", true},
      {".zull-put-0a1b2c3d", true},
      {"a/.zull-put-x/b", true},
      {"a/b/.zull-put-", true},
      {"a/.zull-put.txt", false},
      {"zull-put-0a1b2c3d", false},
      {".zull/here", false},
      {"a/x.zull-put-1", false},
      {".ZULL-PUT-0a1b2c3d", false},
      {"", false},
      {"a/b.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemPath(c.path), c.system) << c.path;
    // storePath has to be the exact opposite for each row, including the empty path, which is a
    // store path and not a system path.
    EXPECT_EQ(storePath(c.path), !c.system) << c.path;
  }
}

TEST_F(DiskStoreTest, PutTemporariesAreNoOnesEntries) {
  spit(root + "/a.md", "a\n");
  spit(root + "/.zull-put-0a1b2c3d", "half\n");
  spit(root + "/sub/b.md", "b\n");
  spit(root + "/sub/.zull-put-89abcdef", "half\n");
  // This one lies in the backstage, where a top-level dot name could otherwise lead.
  spit(stage + "/.zull-put-00000000", "half\n");
  spit(stage + "/.notes", "n\n");
  DiskStore s = as("ann", "own");
  EXPECT_EQ(namesOf(*s.list("")), (std::vector<std::string>{"sub", ".notes", "a.md"}));
  EXPECT_EQ(namesOf(*s.list("sub")), (std::vector<std::string>{"b.md"}));
  // Even the owner gets the answer for a path that does not exist, whichever call is used and
  // whether the temporary is the source or the target of a move.
  for (std::string path : {".zull-put-0a1b2c3d", "sub/.zull-put-89abcdef", ".zull-put-00000000"}) {
    EXPECT_TRUE(missing(s.read(path))) << path;
    EXPECT_TRUE(missing(s.open(path))) << path;
    EXPECT_FALSE(s.isFile(path)) << path;
    EXPECT_TRUE(isNoSuchPath(put(s, path, "over\n"))) << path;
    EXPECT_TRUE(isNoSuchPath(s.move("a.md", path))) << path;
    EXPECT_TRUE(isNoSuchPath(s.move(path, "c.md"))) << path;
    EXPECT_TRUE(isNoSuchPath(s.remove(path))) << path;
  }
  EXPECT_TRUE(isNoSuchPath(s.mkdir("sub/.zull-put-11111111")));
  // The temporary's name is refused as a folder on the way too, and before any parent is made: new
  // must not appear on disk.
  EXPECT_TRUE(isNoSuchPath(put(s, "new/.zull-put-22222222/c.md", "c\n")));
  // The refused calls changed neither the half-written temporary nor the source of the refused
  // move.
  EXPECT_EQ(slurp(root + "/.zull-put-0a1b2c3d"), "half\n");
  EXPECT_EQ(slurp(root + "/a.md"), "a\n");
  EXPECT_FALSE(exists(root + "/new"));
  EXPECT_FALSE(exists(root + "/sub/.zull-put-11111111"));
}

TEST(VersionSuffix, Table) {
  struct Case {
    const char* path;
    const char* base;
    const char* ref;
    bool ok;
  } cases[] = {
      {"a.md@head", "a.md", "head", true},
      {"a@b.md@log", "a@b.md", "log", true},
      {"a.md@", "", "", false},
      {"a.md@-x", "", "", false},
      {"a.md@x/y", "", "", false},
      {"a.md@x y", "", "", false},
      {"a.md", "", "", false},
  };
  for (const auto& c : cases) {
    auto v = atRef(c.path);
    EXPECT_EQ(v.ok, c.ok) << c.path;
    // For a path that is turned down, path and ref are not compared, so callers have to look at ok
    // first.
    if (c.ok) {
      EXPECT_EQ(v.path, c.base) << c.path;
      EXPECT_EQ(v.ref, c.ref) << c.path;
    }
  }
}

// Every way out of the folder, and the links that stay inside.
TEST_F(DiskStoreTest, ConfinementTable) {
  // The place is two levels below repos, at ann/notes, so the link out-rel with ../../secret
  // reaches this file.
  spit(dir.path() + "/repos/secret", "outside");
  spit(root + "/a.md", "inside");
  spit(root + "/sub/b.md", "below");
  fs::create_symlink(dir.path() + "/repos/secret", root + "/out-abs");
  fs::create_symlink("../../secret", root + "/out-rel");
  fs::create_symlink("sub/../../secret", root + "/out-mixed");
  fs::create_symlink(root + "/a.md", root + "/in-abs");  // absolute, even pointing inside, is refused
  fs::create_symlink("sub/b.md", root + "/in-rel");
  fs::create_symlink("sub", root + "/sublink");
  fs::create_symlink("../a.md", root + "/sub/up");
  // None of these link names mentions .git, so checking the text of the path is not enough: the
  // refusal has to depend on where the link leads.
  fs::create_symlink(".git/config", root + "/git-link");
  fs::create_symlink(".git/hooks", root + "/hooks");
  fs::create_symlink(".git", root + "/dotgit");
  fs::create_symlink(".git/backstage", root + "/stage");
  spit(stage + "/.notes", "backstage");

  // A path from the caller is held to a stricter rule than a link's target: sub/../a.md and ./a.md
  // are refused although they would resolve inside, while the link sub/up, which holds ../a.md, is
  // followed.
  struct Case {
    const char* path;
    const char* content;  // nullptr: nothing can be read
  } cases[] = {
      {"a.md", "inside"},
      {"sub/b.md", "below"},
      {"in-rel", "below"},
      {"sublink/b.md", "below"},
      {"sub/up", "inside"},
      {"..", nullptr},
      {"../secret", nullptr},
      {"../repos/secret", nullptr},
      {"sub/..", nullptr},
      {"sub/../a.md", nullptr},
      {"sub/b.md/..", nullptr},
      {"./a.md", nullptr},
      {"/etc/passwd", nullptr},
      {"out-abs", nullptr},
      {"out-rel", nullptr},
      {"out-mixed", nullptr},
      {"in-abs", nullptr},
      {".git/config", nullptr},
      {".GIT/config", nullptr},
      {"git-link", nullptr},
      {"dotgit/config", nullptr},
      {"stage/.notes", nullptr},
      {".notes/../../config", nullptr},
  };
  DiskStore s = as("ann", "own");
  // read, open and isFile must agree on each path, or a refusal in one could be got round by
  // another.
  for (const auto& c : cases) {
    auto got = s.read(c.path);
    auto opened = s.open(c.path);
    if (c.content) {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.content) << c.path;
      ASSERT_TRUE(opened.ok()) << c.path;
      EXPECT_EQ(opened->size(), int64_t(strlen(c.content))) << c.path;
      EXPECT_TRUE(s.isFile(c.path)) << c.path;
    } else {
      EXPECT_TRUE(missing(got)) << c.path;
      EXPECT_TRUE(missing(opened)) << c.path;
      EXPECT_FALSE(s.isFile(c.path)) << c.path;
    }
  }

  // Writes that would leave the folder or reach git's own files are refused and change nothing there.
  const char* writes[] = {"../x",
                          "sub/../../x",
                          "/tmp/x",
                          ".git/hooks/pre-commit",
                          "hooks/pre-commit",
                          "dotgit/hooks/post-commit",
                          "stage/.people",
                          "sub/../.git/config"};
  for (const char* p : writes) {
    // EXPECT_TRUE on an Err means that the call failed. The mkdir beside it tries the same parent
    // with a folder, for example .git/hooks/pre-commit-dir.
    EXPECT_TRUE(put(s, p, "#!/bin/sh\n")) << p;
    EXPECT_TRUE(s.mkdir(std::string(p) + "-dir")) << p;
  }
  // The direct path and the one through the hooks link lead to this same file, so one check covers
  // both.
  EXPECT_FALSE(exists(root + "/.git/hooks/pre-commit"));
  EXPECT_FALSE(exists(root + "/.git/hooks/post-commit"));
  EXPECT_FALSE(exists(root + "/.git/hooks/pre-commit-dir"));
  EXPECT_FALSE(exists(dir.path() + "/repos/ann/x"));
  // This is the line the place was started with; the refused write to stage/.people must not have
  // replaced it.
  EXPECT_EQ(slurp(stage + "/.people"), "ann own\n");
  EXPECT_TRUE(isNoSuchPath(s.remove("dotgit/HEAD")));
  EXPECT_TRUE(exists(root + "/.git/HEAD"));
  // A move is checked at its target as well, and a refused one leaves the source in place.
  EXPECT_TRUE(s.move("a.md", "dotgit/a.md"));
  EXPECT_TRUE(exists(root + "/a.md"));
  EXPECT_TRUE(missing(s.list("hooks")));
  EXPECT_TRUE(missing(s.list("dotgit")));

  // Links that stay inside work for writes too; a link that is written becomes a file of its own.
  EXPECT_FALSE(put(s, "sublink/c.md", "via link"));
  EXPECT_EQ(slurp(root + "/sub/c.md"), "via link");
  auto listed = s.list("sublink");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(namesOf(*listed), (std::vector<std::string>{"b.md", "c.md", "up"}));
  // The same path could not be read above, yet it can be written, because the put replaces the
  // link itself and does not follow it.
  EXPECT_FALSE(put(s, "out-rel", "replaced"));
  EXPECT_TRUE(S_ISREG(modeOf(root + "/out-rel")));
  EXPECT_EQ(slurp(dir.path() + "/repos/secret"), "outside");
  // Removing a link removes the link, never what it points at.
  EXPECT_FALSE(s.remove("dotgit"));
  EXPECT_FALSE(exists(root + "/dotgit"));
  EXPECT_TRUE(exists(root + "/.git/HEAD"));
}

// split gives the folder a path lands in and the rest below that folder; the empty path gives ".",
// the folder itself. A known backstage name at the top of the path goes to the backstage unless
// the tree has an entry of that name, and .chats goes there even then. Matching ignores case, so
// .DOMAINS is one of these names, while sub/.notes stays in the tree because its dot name is not
// at the top.
TEST_F(DiskStoreTest, LandingTable) {
  spit(root + "/.zull-seen", "");  // so the tree has a dot file of its own
  std::string space = placeDir("ann", "");
  DiskStore s = as("ann", "own");
  // An account space is opened with no loc and no role, on the folder that placeDir gives for an
  // empty place name.
  DiskStore account(space, "@ann", "", PlaceLoc{}, "");
  fs::create_directories(root + "/.chats/C");

  struct Case {
    const char* what;
    DiskStore* store;
    const char* path;
    std::string folder;
    std::string rest;
  } cases[] = {
      {"tree file", &s, "a.md", root, "a.md"},
      {"tree root", &s, "", root, "."},
      {"backstage name", &s, ".notes", stage, ".notes"},
      {"below a backstage name", &s, ".notes/x", stage, ".notes/x"},
      {"people", &s, ".people", stage, ".people"},
      {"folded", &s, ".DOMAINS", stage, ".DOMAINS"},
      {"chats even when the tree has .chats", &s, ".chats/C/chat.json", stage, ".chats/C/chat.json"},
      {"chats itself", &s, ".chats", stage, ".chats"},
      {"not a backstage name", &s, ".zull/here", root, ".zull/here"},
      {"well-known", &s, ".well-known/x", root, ".well-known/x"},
      {"a git-ish name", &s, ".GIT.", root, ".GIT."},
      {"shadowed by the tree", &s, ".zull-seen", root, ".zull-seen"},
      {"dot name below the root", &s, "sub/.notes", root, "sub/.notes"},
      // An account space has no git dir: it is its own backstage.
      {"account space", &account, ".notes", space, ".notes"},
      {"account chats", &account, ".chats/C/chat.json", space, ".chats/C/chat.json"},
  };
  for (const auto& c : cases) {
    auto sp = c.store->split(c.path);
    EXPECT_EQ(sp.folder, c.folder) << c.what;
    EXPECT_EQ(sp.rest, c.rest) << c.what;
  }

  // A tree file shadows the backstage file, and gives way again when it goes.
  ASSERT_FALSE(put(s, ".notes", "back"));
  EXPECT_EQ(slurp(stage + "/.notes"), "back");
  // The file is written behind the store's back and the same store object follows it, so the
  // landing must be worked out at each call and not kept from the earlier put.
  spit(root + "/.notes", "front");
  EXPECT_EQ(*s.read(".notes"), "front");
  ASSERT_FALSE(put(s, ".notes", "front 2"));
  EXPECT_EQ(slurp(root + "/.notes"), "front 2");
  EXPECT_EQ(slurp(stage + "/.notes"), "back");
  ASSERT_FALSE(s.remove(".notes"));
  EXPECT_EQ(*s.read(".notes"), "back");

  // Every branch working tree shares the place's one backstage.
  commitAll(root, "first");
  ASSERT_FALSE(addBranch("ann", "notes@draft"));
  DiskStore branch(placeDir("ann", "notes@draft"), notesID + "@draft", "ann", PlaceLoc{"ann", "notes@draft"}, "own");
  // Comparing the normalised path lets a route that contains .. count as the same folder.
  EXPECT_EQ(fs::path(branch.split(".notes").folder).lexically_normal(), fs::path(stage));
  EXPECT_EQ(*branch.read(".notes"), "back");
}

// Index files come first, then folders, then the other files, each group in natural order without
// regard to case: a9.md before a10.md, and docs before Zed. From the backstage only dot names are
// added, and .people and .chats are left out.
TEST_F(DiskStoreTest, ListingOrderAndRoles) {
  spit(root + "/b.md", "bb");
  spit(root + "/a10.md", "a");
  spit(root + "/a9.md", "12345");
  spit(root + "/Index.html", "<p>");
  spit(root + "/index.md", "also an index");
  fs::create_directories(root + "/docs");
  fs::create_directories(root + "/Zed");
  fs::create_directories(root + "/.well-known");
  spit(root + "/.name", "a tree dot file");
  spit(root + "/.DOMAINS", "kept off the tree in any case");
  fs::create_directories(root + "/.chats");
  spit(stage + "/.notes", "xyz");
  fs::create_directories(stage + "/.drafts");
  spit(stage + "/not-a-dot-name", "never listed");
  spit(root + "/docs/.hidden", "");
  spit(root + "/docs/x.md", "");
  fs::create_symlink("b.md", root + "/link");

  auto owner = as("ann", "own").list("");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(namesOf(*owner), (std::vector<std::string>{"Index.html", "index.md", ".drafts", ".well-known", "docs",
                                                       "Zed", ".name", ".notes", "a9.md", "a10.md", "b.md", "link"}));
  for (const auto& r : *owner) {
    // back marks the rows that come from the backstage. .name and .well-known also start with a
    // dot but lie in the tree, so they must not be marked.
    EXPECT_EQ(r.back, r.name == ".notes" || r.name == ".drafts") << r.name;
    if (r.name == "a9.md") {
      EXPECT_EQ(r.size, 5);
      // The part of the id after the dash is the file's size in hex; a9.md holds 12345, five
      // bytes, hence "-5".
      EXPECT_EQ(r.id.substr(r.id.size() - 2), "-5");
      EXPECT_FALSE(r.exec);
    }
    if (r.name == ".notes") {
      EXPECT_EQ(r.size, 3);
    }
    if (r.dir) {
      // A folder's row carries neither id nor size, so an id can't be used to notice a change
      // inside a folder.
      EXPECT_EQ(r.id, "") << r.name;
      EXPECT_EQ(r.size, 0) << r.name;
    }
    if (r.name == "link") {
      // The row gives the link's target as it was written, relative to the link.
      EXPECT_EQ(r.link, "b.md");
      EXPECT_FALSE(r.dir);
    }
  }

  // The view role loses .drafts, .name and .notes but keeps .well-known, so the filter is not
  // simply on the leading dot.
  auto viewer = as("bob", "view").list("");
  ASSERT_TRUE(viewer.ok());
  EXPECT_EQ(namesOf(*viewer), (std::vector<std::string>{"Index.html", "index.md", ".well-known", "docs", "Zed", "a9.md",
                                                        "a10.md", "b.md", "link"}));

  // The filter holds below the root too: view hides .hidden in docs, while edit shows it.
  EXPECT_EQ(namesOf(*as("bob", "view").list("docs")), (std::vector<std::string>{"x.md"}));
  EXPECT_EQ(namesOf(*as("cat", "edit").list("docs")), (std::vector<std::string>{".hidden", "x.md"}));
  // A plain store (no loc) filters nothing, whatever its role word.
  EXPECT_EQ(namesOf(*DiskStore(root, "", "", {}, "view").list("docs")), (std::vector<std::string>{".hidden", "x.md"}));

  // A file and an absent folder give the same answer, so a caller can't tell from list which of
  // the two it met.
  EXPECT_TRUE(missing(as("ann", "own").list("b.md")));
  EXPECT_TRUE(missing(as("ann", "own").list("missing")));

  // An account space lists its own folder and adds no backstage rows.
  std::string space = placeDir("ann", "");
  spit(space + "/.name", "Ann");
  auto account = DiskStore(space, "@ann", "", {}, "").list("");
  ASSERT_TRUE(account.ok());
  // The space is its own backstage, yet its .name must not be marked as a backstage row.
  for (const auto& r : *account) EXPECT_FALSE(r.back) << r.name;
}

TEST_F(DiskStoreTest, ExecutableRowsAndStamps) {
  spit(root + "/run.sh", "#!/bin/sh\n");
  // With 0750 others may not run the file, and the row must still say that it is executable.
  chmod((root + "/run.sh").c_str(), 0750);
  auto rows = *as("ann", "own").list("");
  ASSERT_EQ(namesOf(rows), (std::vector<std::string>{"run.sh"}));
  EXPECT_TRUE(rows[0].exec);
  struct stat st {};
  stat((root + "/run.sh").c_str(), &st);
  char want[64];
  // The id is the modification time in nanoseconds, then a dash, then the size, both in hex. The
  // script is ten bytes long, hence "-a". Seconds are widened to 64 bits before the
  // multiplication, which would overflow a 32-bit time.
  snprintf(want, sizeof want, "%llx-a",
           static_cast<unsigned long long>(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));
  EXPECT_EQ(rows[0].id, want);
}

// The file on disk differs from the committed one, so each row shows which of the two was read. A
// file whose whole name matches wins over the suffix, as x.md@head shows. new.md@head gives empty
// text because the file exists but is not in that commit, while none.md@head is missing because
// there is no such file at all.
TEST_F(DiskStoreTest, ReadsWithVersionSuffixes) {
  spit(root + "/c.md", "one");
  commitAll(root, "first");
  std::string hash = git(root, {"rev-parse", "HEAD"});
  spit(root + "/c.md", "two");
  spit(root + "/new.md", "never committed");
  spit(root + "/x.md@head", "a file of that very name");
  DiskStore s = as("ann", "own");

  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"c.md", "two"},
      {"c.md@head", "one"},
      {"c.md@HEAD", "one"},
      {"c.md@" + hash, "one"},
      {"c.md@main", "one"},
      {"new.md@head", ""},
      {"none.md@head", std::nullopt},
      {"c.md@nosuchref", std::nullopt},
      {"c.md@-p", std::nullopt},
      {"x.md@head", "a file of that very name"},
      {"../c.md@head", std::nullopt},
  };
  // found turns the result into an optional, which keeps an empty file ("") apart from a missing
  // one (nullopt).
  for (const auto& c : cases) EXPECT_EQ(found(s.read(c.path)), c.want) << c.path;
}

// For a viewer, read leaves out the line that holds an e-mail address and still answers, but open
// gives a viewer nothing. An editor gets the full text through either call.
TEST_F(DiskStoreTest, PeopleAsTheRoleMaySeeThem) {
  spit(stage + "/.people", "ann own\nbob view\neve@example.com edit ann\n");
  EXPECT_EQ(*as("bob", "view").read(".people"), "ann own\nbob view\n");
  EXPECT_EQ(*as("cat", "edit").read(".people"), "ann own\nbob view\neve@example.com edit ann\n");
  EXPECT_TRUE(missing(as("bob", "view").open(".people")));
  EXPECT_TRUE(as("cat", "edit").open(".people").ok());
  // A store with no loc serves the file as it is.
  EXPECT_EQ(*DiskStore(root, "", "", {}, "view").read(".people"), "ann own\nbob view\neve@example.com edit ann\n");
}

TEST_F(DiskStoreTest, PutModes) {
  mode_t old = umask(077);  // the modes are set exactly, whatever the process's mask
  DiskStore s = as("ann", "own");
  // Both parent folders are made on the way. Under the mask 077 a plain create would give 0600 for
  // the file and 0700 for the folders, so the checks fail if the modes are not set explicitly.
  EXPECT_FALSE(put(s, "a/b/c.txt", "new"));
  EXPECT_EQ(modeOf(root + "/a/b/c.txt") & 07777, 0644u);
  EXPECT_EQ(modeOf(root + "/a") & 07777, 0755u);
  EXPECT_EQ(modeOf(root + "/a/b") & 07777, 0755u);

  EXPECT_FALSE(put(s, "empty", ""));
  EXPECT_EQ(modeOf(root + "/empty") & 07777, 0644u);
  EXPECT_EQ(fs::file_size(root + "/empty"), 0u);

  spit(root + "/run.sh", "old");
  chmod((root + "/run.sh").c_str(), 0755);
  // Overwriting a regular file keeps its mode, so a script stays executable after an edit.
  EXPECT_FALSE(put(s, "run.sh", "#!/bin/sh\n"));
  EXPECT_EQ(modeOf(root + "/run.sh") & 07777, 0755u);

  spit(root + "/target", "target");
  // 0700 differs from the default 0644, so the check below shows that the new file takes no mode
  // from the link's target.
  chmod((root + "/target").c_str(), 0700);
  fs::create_symlink("target", root + "/link");
  EXPECT_FALSE(put(s, "link", "now a file"));
  EXPECT_TRUE(S_ISREG(modeOf(root + "/link")));
  EXPECT_EQ(modeOf(root + "/link") & 07777, 0644u);
  EXPECT_EQ(slurp(root + "/target"), "target");

  EXPECT_FALSE(put(s, ".notes", "backstage too"));
  EXPECT_EQ(modeOf(stage + "/.notes") & 07777, 0644u);
  // The mask belongs to the whole process and must be put back. The checks above are EXPECTs,
  // which do not leave the test early; a failing ASSERT would skip this line.
  umask(old);
}

TEST_F(DiskStoreTest, AFailingReaderLeavesTheOldFileWhole) {
  spit(root + "/doc.md", "old content");
  spit(root + "/sub/deep.md", "old too");
  DiskStore s = as("ann", "own");
  // Covers an existing file at the root, one in a subfolder, and a name that does not exist yet
  // and must not appear.
  for (const char* p : {"doc.md", "sub/deep.md", "fresh.md"}) {
    Broken body;
    Err err = s.put(p, body);
    ASSERT_TRUE(err.has_value()) << p;
    // The caller gets the store's own wording, not the reader's "connection reset".
    EXPECT_EQ(err->text(), "could not keep") << p;
  }
  EXPECT_EQ(slurp(root + "/doc.md"), "old content");
  EXPECT_EQ(slurp(root + "/sub/deep.md"), "old too");
  EXPECT_FALSE(exists(root + "/fresh.md"));
  // The temporary is made in the target's folder, so root and sub are searched separately.
  EXPECT_TRUE(leftovers(root).empty());
  EXPECT_TRUE(leftovers(root + "/sub").empty());
}

// A put in three steps: receiving opens a receipt for the path, take stores the body as a
// temporary in the target's folder, and keep gives it its final name. The folder may change
// between take and keep, so keep must check that the path still leads to the folder where the body
// was stored.
TEST_F(DiskStoreTest, AReceivedFileIsKeptOnlyWhereItsPathStillLeads) {
  std::string moved = placeDir("ann", "moved");
  struct Case {
    std::string name, path;
    std::function<void()> meanwhile;  // what happens after the body is in and before it is kept
    int refused;                      // the refusal's code; 0 when the file is kept
  };
  const std::vector<Case> cases = {
      {"nothing", "docs/a.md", [] {}, 0},
      {"the backstage", ".notes", [] {}, 0},
      {"the file's folder made anew", "docs/a.md",
       [&] {
         // The path resolves again, but to a different folder, and the temporary went with the old
         // one. Comparing names would miss this; the identity of the folder has to be checked.
         fs::remove_all(root + "/docs");
         fs::create_directories(root + "/docs");
       },
       409},
      {"the file's folder now a link into git's own", "docs/a.md",
       [&] {
         // The received folder lives on as real, with the temporary still in it, while docs now
         // leads into .git, where the file must not land.
         fs::rename(root + "/docs", root + "/real");
         fs::create_directory_symlink(".git", root + "/docs");
       },
       409},
      {"the place renamed", "docs/a.md", [&] { fs::rename(root, moved); }, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree. After the link case docs is a link, and remove_all takes away the
    // link and not the .git it points to.
    fs::remove_all(root + "/docs");
    fs::remove_all(root + "/real");
    DiskStore s = as("ann", "own");
    auto got = s.receiving(c.path);
    ASSERT_TRUE(got) << got.error().text();
    // There are two levels: the outer result says whether the path could be received, the inner
    // pointer whether there is a receipt. Chat files give a good result with an empty pointer, as
    // checked further down.
    ASSERT_TRUE(*got);
    StringBody body("received");
    ASSERT_FALSE((*got)->take(body));
    std::string folder = c.path == ".notes" ? stage : root + "/docs";
    // After take the body lies in exactly one temporary beside the target, and the final name does
    // not exist yet.
    EXPECT_EQ(leftovers(folder).size(), 1u);
    EXPECT_FALSE(exists(folder + "/" + fs::path(c.path).filename().string()));
    c.meanwhile();
    Err kept = (*got)->keep();
    // The receipt is destroyed before the folders are searched, so whatever its destruction clears
    // up counts as cleared.
    got->reset();
    // After the rename case the place lives at moved, so the folders to look into hang from there.
    std::string now = exists(root) ? root : moved;
    std::string there = c.path == ".notes" ? stage : now + "/docs";
    if (c.refused) {
      ASSERT_TRUE(kept);
      ASSERT_TRUE(kept->refusal()) << kept->text();
      EXPECT_EQ(kept->refusal()->code, c.refused);
      EXPECT_EQ(kept->text(), c.path + " moved while it was sent: send it again");
      EXPECT_FALSE(exists(there + "/a.md"));
    } else {
      EXPECT_FALSE(kept) << kept->text();
      EXPECT_EQ(slurp((c.path == ".notes" ? stage + "/.notes" : there + "/a.md")), "received");
    }
    // In the link case this path leads through docs into .git, so the check also shows that no
    // temporary fell there. The folder that received the body is looked at next, under its new
    // name.
    EXPECT_EQ(leftovers(there), std::vector<std::string>{});
    if (exists(now + "/real")) {
      EXPECT_EQ(leftovers(now + "/real"), std::vector<std::string>{});
    }
    if (now == moved) {
      // The late write never makes the old folder again.
      EXPECT_FALSE(exists(root));
      // Brings the place back under its own name, which the rest of the test relies on.
      fs::rename(moved, root);
    }
  }

  // A receipt dropped before it is kept leaves nothing; a chat's files are kept only through put.
  DiskStore s = as("ann", "own");
  {
    // The block ends the life of the receipt after take, with no call to keep.
    auto got = s.receiving("dropped.md");
    ASSERT_TRUE(got && *got);
    StringBody body("never kept");
    ASSERT_FALSE((*got)->take(body));
  }
  EXPECT_FALSE(exists(root + "/dropped.md"));
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  auto chat = s.receiving(".chats/c1/1700000000000-m1.json");
  ASSERT_TRUE(chat);
  EXPECT_FALSE(*chat);

  // A store whose folder went before the body came makes nothing.
  fs::rename(root, moved);
  // The store still holds the old root path, so making docs here would bring the renamed place's
  // folder back as an empty one.
  auto gone = s.receiving("docs/a.md");
  EXPECT_FALSE(gone);
  EXPECT_FALSE(exists(root));
  fs::rename(moved, root);
}

// Two writers replace one file forty times each while a reader keeps reading it. One body is all a
// and the other all b, so a mixture or a short read shows up as torn.
TEST_F(DiskStoreTest, ConcurrentPutsNeverTearAFile) {
  const size_t size = 256 * 1024;
  // The underscore keeps the name apart from the fixture's as(), which the lambdas below call.
  const std::string as_(size, 'a'), bs(size, 'b');
  spit(root + "/big.bin", as_);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  auto writer = [&](const std::string& bytes) {
    // Each thread opens its own store, so what they share is the file on disk and not an object.
    DiskStore s = as("ann", "own");
    for (int i = 0; i < 40; i++) {
      StringBody body(bytes);
      // A put that fails is counted as torn too, so the one check at the end covers writers and
      // reader.
      if (s.put("big.bin", body)) torn++;
    }
  };
  std::thread reader([&] {
    DiskStore s = as("ann", "own");
    while (!done) {
      auto got = s.read("big.bin");
      if (!got || got->size() != size || (*got != as_ && *got != bs)) torn++;
      reads++;
    }
  });
  std::thread w1(writer, as_), w2(writer, bs);
  w1.join();
  w2.join();
  // Set after both joins, so the reader keeps going until the last write is done.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Without this check a reader that never got a turn would let the test pass with nothing
  // compared.
  EXPECT_GT(reads.load(), 0);
  std::string last = slurp(root + "/big.bin");
  // Which writer comes last is left to chance, so either body is right as long as it is whole.
  EXPECT_TRUE(last == as_ || last == bs);
  EXPECT_TRUE(leftovers(root).empty());
}

TEST_F(DiskStoreTest, MovesDeletesAndFolders) {
  DiskStore s = as("ann", "own");
  spit(root + "/a.md", "a");
  spit(root + "/b.md", "b");
  // A move onto an existing file replaces it without an error.
  ASSERT_FALSE(s.move("a.md", "b.md"));
  EXPECT_EQ(slurp(root + "/b.md"), "a");
  EXPECT_FALSE(exists(root + "/a.md"));
  ASSERT_FALSE(s.move("b.md", "x/y/b.md"));
  // Folders missing on the way to a move's target are made with 0755, as they are for a put.
  EXPECT_EQ(modeOf(root + "/x/y") & 07777, 0755u);
  EXPECT_TRUE(isNoSuchPath(s.move("missing.md", "z.md")));

  // Between the tree and the backstage there is no move.
  spit(stage + "/.notes", "n");
  EXPECT_TRUE(isNoSuchPath(s.move(".notes", "notes")));
  EXPECT_TRUE(exists(stage + "/.notes"));
  EXPECT_FALSE(exists(root + "/notes"));
  // Both names land in the backstage, so this move goes through where the one to notes was
  // refused.
  ASSERT_FALSE(s.move(".notes", ".notes2"));
  EXPECT_TRUE(exists(stage + "/.notes2"));

  // A folder onto a non-empty folder follows rename's rules.
  spit(root + "/f1/a", "");
  spit(root + "/f2/b", "");
  // rename fails on a folder that has entries and replaces one that is empty. f2 holds b, so f1
  // stays where it was; f3 is empty, so f1 takes its place and brings a along.
  EXPECT_TRUE(s.move("f1", "f2"));
  fs::create_directories(root + "/f3");
  EXPECT_FALSE(s.move("f1", "f3"));
  EXPECT_TRUE(exists(root + "/f3/a"));

  // x still holds y/b.md, so remove takes a folder together with what is in it.
  ASSERT_FALSE(s.remove("x"));
  EXPECT_FALSE(exists(root + "/x"));
  EXPECT_TRUE(isNoSuchPath(s.remove("x")));
  fs::create_symlink("nowhere", root + "/dangling");
  // remove must look at the link and not at its target; otherwise a dangling link would count as
  // missing and could not be deleted.
  EXPECT_FALSE(s.remove("dangling"));
  EXPECT_FALSE(exists(root + "/dangling"));
  // The empty path names the root, and removing it is refused with the content left untouched.
  EXPECT_TRUE(s.remove(""));
  EXPECT_TRUE(exists(root + "/f3/a"));

  ASSERT_FALSE(s.mkdir("m/n/o"));
  EXPECT_TRUE(fs::is_directory(root + "/m/n/o"));
  EXPECT_EQ(modeOf(root + "/m/n") & 07777, 0755u);
}

TEST_F(DiskStoreTest, RoomAndGit) {
  DiskStore s = as("ann", "own");
  RoomLeft room = s.room();
  EXPECT_EQ(room.owner, "ann");
  EXPECT_TRUE(room.limited);
  // With no loc there is no owner to charge, and the room has no limit.
  EXPECT_FALSE(DiskStore(root, "", "", {}, "").room().limited);

  // Bytes written through the room's keeping are charged to it.
  int64_t before = room.left;
  StringBody body(std::string(10, 'x'));
  // Keeping wraps the body and takes the bytes off the room it was given, so the same room object
  // shows the change: ten bytes leave before - 10.
  Keeping charged(body, room);
  ASSERT_FALSE(s.put("ten.txt", charged));
  EXPECT_EQ(room.left, before - 10);

  auto out = s.git({"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "true\n");
  EXPECT_FALSE(s.git({"no-such-command"}).ok());
  // inner gives the path back unshortened, together with a store that sees the same files.
  Inner in = s.inner("a/b");
  EXPECT_TRUE(in.ok);
  EXPECT_EQ(in.rest, "a/b");
  EXPECT_TRUE(in.store->isFile("ten.txt"));
  EXPECT_TRUE(isNoSuchPath(s.makePlace("x", "")));
}

TEST_F(DiskStoreTest, ChatFilesKeepTheirRecords) {
  // put takes a DiskStore reference, so the chat handling runs only if the call reaches
  // ChatStore's own put through it.
  ChatStore s(as("ann", "own"));
  std::string chats = stage + "/.chats";
  // Joined before the first write, so the events of the calls below are waiting when they are
  // counted at the end.
  auto joined = join(notesID, "ann", "");

  // A message into a chat with no record opens one.
  ASSERT_FALSE(
      put(s, ".chats/C1/1700000000000-m1.json", R"({"id":"m1","author":"ann","text":"hi","ts":1700000000000})"));
  auto meta = nlohmann::json::parse(slurp(chats + "/C1/chat.json"));
  EXPECT_EQ(meta["state"], "open");

  // chat.json is merged: the stored author stays, the sent id is dropped, times are filled.
  spit(chats + "/C2/chat.json", R"({"author":"ann","name":"old"})");
  ASSERT_FALSE(put(s, ".chats/C2/chat.json", R"({"author":"eve","name":"new","id":"zzz"})"));
  meta = nlohmann::json::parse(slurp(chats + "/C2/chat.json"));
  EXPECT_EQ(meta["author"], "ann");
  EXPECT_EQ(meta["name"], "new");
  EXPECT_FALSE(meta.contains("id"));
  EXPECT_TRUE(meta.contains("created"));
  EXPECT_TRUE(meta.contains("updated"));
  // A body that does not parse is refused, since there is nothing to merge into the stored record.
  EXPECT_TRUE(put(s, ".chats/C2/chat.json", "not json"));

  // Saying a message ends the sayer's own draft, matched lower-cased, and nothing else.
  spit(chats + "/C2/drafts/ann", R"({"text":"draft"})");
  spit(chats + "/C2/drafts/bob", R"({"text":"bob's"})");
  ASSERT_FALSE(
      put(s, ".chats/C2/1700000000001-m2.json", R"({"id":"m2","author":"Ann","text":"said","ts":1700000000001})"));
  EXPECT_FALSE(exists(chats + "/C2/drafts/ann"));
  EXPECT_TRUE(exists(chats + "/C2/drafts/bob"));

  // An author that names no one touches nothing: not the drafts folder, not the chat.
  for (const char* author : {"", ".", "..", "../C1", "a/b"}) {
    nlohmann::json m = {{"id", "m3"}, {"author", author}, {"text", "x"}, {"ts", 1700000000002}};
    ASSERT_FALSE(put(s, ".chats/C2/1700000000002-m3.json", m.dump())) << author;
    EXPECT_TRUE(exists(chats + "/C2/drafts/bob")) << author;
    EXPECT_TRUE(exists(chats + "/C2/chat.json")) << author;
    EXPECT_TRUE(exists(chats + "/C1/chat.json")) << author;
  }
  // A draft that is not a regular file stays.
  fs::create_directories(chats + "/C2/drafts/cat/inner");
  ASSERT_FALSE(
      put(s, ".chats/C2/1700000000003-m4.json", R"({"id":"m4","author":"cat","text":"x","ts":1700000000003})"));
  EXPECT_TRUE(exists(chats + "/C2/drafts/cat/inner"));

  ASSERT_FALSE(s.remove(".chats/C2/drafts/bob"));
  EXPECT_FALSE(exists(chats + "/C2/drafts/bob"));

  // Each of those told the place's listeners.
  int chatEvents = 0;
  // tryRecv does not wait, so the events must have been queued by the time the calls above
  // returned.
  while (auto item = joined.ch.tryRecv())
    if (item->text->find("\"type\":\"chat\"") != std::string::npos) chatEvents++;
  joined.leave();
  // A lower bound: ten changes above succeeded, and the test does not fix how many events they
  // send in total.
  EXPECT_GE(chatEvents, 5);
}

TEST_F(DiskStoreTest, SelfOfAPlace) {
  // ann and bob count as members; the cat see line and the * line do not, which gives the 2
  // expected below.
  spit(stage + "/.people", "ann own\nbob view\ncat see\n* view\n");
  DiskStore s = as("bob", "view");
  // The text is compared byte for byte, so the order of the keys and the fields that are left out
  // count too.
  EXPECT_EQ(toWire(selfJSON(cardedSelf(s))),
            R"({"key":"ann/notes@main","owner":"ann","name":"notes","id":"0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00",)"
            R"("role":"view","branch":"main","branches":[{"name":"main","key":"ann/notes@main","dir":false,"size":0}],)"
            R"("members":2})");

  // Two branch working trees: three rows, the head branch first.
  spit(root + "/a.md", "a");
  commitAll(root, "first");
  ASSERT_FALSE(addBranch("ann", "notes@zeta"));
  ASSERT_FALSE(addBranch("ann", "notes@alpha"));
  DiskStore branch(placeDir("ann", "notes@zeta"), notesID + "@zeta", "ann", PlaceLoc{"ann", "notes@zeta"}, "own");
  Self self = cardedSelf(branch);
  // Moving the rows out leaves self.branches empty, which is why the JSON below has no branches
  // key. The rows are checked by field instead, because their heads are commit ids that differ
  // from run to run.
  std::vector<Row> branches = std::move(self.branches);
  EXPECT_EQ(toWire(selfJSON(self)),
            R"({"key":"ann/notes@zeta","owner":"ann","name":"notes","id":"0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00@zeta",)"
            R"("role":"own","branch":"zeta","members":2})");
  // With their cards: the branch this self is at first, the others in natural order, each read at its head.
  std::string head = gitAt(root, {"rev-parse", "HEAD"}).first;
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0].name, "zeta");
  EXPECT_EQ(branches[0].key, "ann/notes@zeta");
  EXPECT_EQ(branches[0].head, "");
  EXPECT_EQ(branches[1].name, "alpha");
  EXPECT_EQ(branches[1].key, "ann/notes@alpha");
  EXPECT_EQ(branches[1].head, head);
  EXPECT_EQ(branches[2].name, "main");
  EXPECT_EQ(branches[2].key, "ann/notes@main");
  EXPECT_EQ(branches[2].head, head);
  for (const auto& b : branches) {
    ASSERT_EQ(b.cover.size(), 1u) << b.name;
    EXPECT_EQ(b.cover[0].name, "a.md");
    EXPECT_EQ(b.cover[0].text, "a");
  }
}

// The branch asked alone is the one the whole self gives: the place's head (moved too), and a branch's own name.
TEST_F(DiskStoreTest, TheBranchAloneIsTheSelfsBranch) {
  spit(root + "/a.md", "a");
  commitAll(root, "first");
  ASSERT_FALSE(addBranch("ann", "notes@zeta"));
  DiskStore place = as("ann", "own");
  DiskStore branch(placeDir("ann", "notes@zeta"), notesID + "@zeta", "ann", PlaceLoc{"ann", "notes@zeta"}, "own");
  EXPECT_EQ(place.branch(), "main");
  EXPECT_EQ(branch.branch(), "zeta");
  // Moves the HEAD of the main tree to a branch that has no commit, after both stores were made.
  // branch() has to read HEAD again instead of keeping main; the zeta tree has a HEAD of its own
  // and is not affected.
  git(root, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  for (DiskStore* s : {&place, &branch}) EXPECT_EQ(s->branch(), s->self().branch);
  EXPECT_EQ(place.branch(), "trunk");
}

TEST_F(DiskStoreTest, StoreAtGivesTheCallersRole) {
  spit(stage + "/.people", "ann own\nbob edit\n");
  DiskStore s = storeAt("ann", "notes", notesID, "bob");
  EXPECT_EQ(s.root, root);
  // The role comes from bob's line in .people. The empty caller further down gets an empty role
  // and not some default.
  EXPECT_EQ(s.role, "edit");
  EXPECT_EQ(s.loc, (PlaceLoc{"ann", "notes"}));
  EXPECT_EQ(storeAt("ann", "notes", notesID, "").role, "");
}

// A machine-side checkout: a clone of a bare repository standing in for the service.
class LocalFolderTest : public DiskStoreTest {
 protected:
  // Builds a bare repository, a seed clone that fills it, and the checkout under test. Afterwards
  // main and both exist on either side, cloudonly only as a remote branch, and mine only as a
  // local one, so the branch tests meet each combination.
  std::string checkout(const std::string& name) {
    std::string bare = dir.path() + "/cloud-" + name + ".git";
    git("", {"init", "-q", "--bare", "-b", "main", bare});
    std::string seed = dir.path() + "/seed-" + name;
    git("", {"clone", "-q", bare, seed});
    spit(seed + "/a.md", "a");
    commitAll(seed, "first");
    git(seed, {"push", "-q", "origin", "main"});
    // The refspec main:both makes the branch in the bare repository without a local branch in the
    // seed.
    git(seed, {"push", "-q", "origin", "main:both", "main:cloudonly"});
    std::string folder = dir.path() + "/local/" + name;
    // -o names the remote torvane; the config key remote.torvane.url and the ref torvane/both
    // below depend on that name.
    git("", {"clone", "-q", "-o", "torvane", bare, folder});
    // The address is swapped after the clone: the fetched refs stay, while owner and name can now
    // be read from the address. A fetch added after this line would no longer go to the bare
    // repository.
    git(folder, {"config", "remote.torvane.url", cloudBase() + "/alice/" + name + ".git"});
    git(folder, {"config", "torvane.id", "local-" + name});
    git(folder, {"branch", "both", "torvane/both"});
    git(folder, {"branch", "mine"});
    return folder;
  }
};

TEST_F(LocalFolderTest, SelfFromTheCheckout) {
  std::string folder = checkout("notes");
  // No loc and no role are given, so the self has to find its address in the checkout's own git
  // config.
  DiskStore s(folder, "local-notes", "alice");
  Self self = cardedSelf(s);
  EXPECT_EQ(self.key, "alice/notes@main");
  EXPECT_EQ(self.owner, "alice");
  EXPECT_EQ(self.name, "notes");
  EXPECT_EQ(self.disk, folder);
  EXPECT_EQ(self.id, "local-notes");
  EXPECT_EQ(self.role, "own");
  EXPECT_EQ(self.branch, "main");
  EXPECT_FALSE(self.members.has_value());
  EXPECT_EQ(self.upstream, cloudBase() + "/alice/notes.git");
  std::vector<std::string> names, locals, carded;
  for (const auto& r : localBranches(folder, "alice", "notes")) {
    names.push_back(r.name);
    // local marks a branch the service does not have, which is mine alone; both exists on either
    // side and so is not marked.
    if (r.local) locals.push_back(r.name);
    EXPECT_EQ(r.key, "alice/notes@" + r.name);
  }
  // The main tree's branch, the local ones in ref order, then those only the service has; HEAD never.
  EXPECT_EQ(names, (std::vector<std::string>{"main", "both", "mine", "cloudonly"}));
  EXPECT_EQ(locals, (std::vector<std::string>{"mine"}));
  // The self's rows carry cards: the current branch first, then the rest in natural order. Only branches with a
  // local ref have a head; the one only the service has stays bare.
  for (const auto& r : self.branches) {
    carded.push_back(r.name);
    EXPECT_EQ(r.cover.size(), r.name == "cloudonly" ? 0u : 1u) << r.name;
    EXPECT_EQ(r.head.empty(), r.name == "main" || r.name == "cloudonly") << r.name;
  }
  EXPECT_EQ(carded, (std::vector<std::string>{"main", "both", "cloudonly", "mine"}));
  // The clone set main to track the remote's main, and the swapped address does not change that.
  EXPECT_EQ(upstreamRef(folder), "torvane/main");
}

TEST_F(LocalFolderTest, TheBranchAloneIsTheCheckoutsHead) {
  std::string folder = checkout("notes");
  DiskStore s(folder, "local-notes", "alice");
  EXPECT_EQ(s.branch(), "main");
  git(folder, {"checkout", "-q", "mine"});
  // The same store object answers before and after the checkout, so the branch is read at each
  // call.
  EXPECT_EQ(s.branch(), "mine");
  EXPECT_EQ(s.branch(), s.self().branch);
}

TEST_F(LocalFolderTest, AddressWithoutTheRemote) {
  std::string folder = dir.path() + "/plain/scraps@old";
  fs::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
  // The folder is called scraps@old; the part from the @ on is dropped, and with no torvane remote
  // the owner is empty.
  EXPECT_EQ(addressAt(folder), (std::pair<std::string, std::string>{"", "scraps"}));
  EXPECT_EQ(upstreamURL(folder), "");
  git(folder, {"remote", "add", "origin", "https://example.com/x.git"});
  EXPECT_EQ(upstreamURL(folder), "https://example.com/x.git");
  // With no owner the key is the bare name, without the branch. Once carol is the owner below, it
  // becomes carol/scraps@main. The origin remote gives an upstream address but no owner.
  EXPECT_EQ(DiskStore(folder, "", "").self().key, "scraps");

  // Inside a local account's folder that account is the owner, and its record gives the role and members.
  LocalFolders hooks;
  // Answers for this one folder and gives nullopt for others, so a lookup with a wrong path would
  // leave the owner empty and fail the checks.
  hooks.holding = [&](const std::string& f) -> std::optional<LocalHold> {
    if (f != folder) return std::nullopt;
    return LocalHold{"carol", "view", 4};
  };
  platform.parts.local = hooks;
  platform.use();
  EXPECT_EQ(addressAt(folder), (std::pair<std::string, std::string>{"carol", "scraps"}));
  Self self = DiskStore(folder, "", "").self();
  EXPECT_EQ(self.key, "carol/scraps@main");
  EXPECT_EQ(self.role, "view");
  EXPECT_EQ(self.members, 4);
}

// cloudBackstage answers from a cache and has cloudRows called in the background, so the first
// answer may still be empty and the test has to poll for the rows.
TEST_F(LocalFolderTest, CloudBackstageIsCachedAndRefreshedInTheBackground) {
  std::string folder = checkout("mirror");
  // Atomic because the hook runs on a background thread while the test reads the count.
  std::atomic<int> asked{0};
  LocalFolders hooks;
  hooks.clouded = [&](const std::string& f) { return f == folder; };
  hooks.localID = [](const std::string&) { return std::string("local-mirror"); };
  hooks.cloudRows = [&](const std::string&, const std::string& path) -> std::optional<std::vector<Row>> {
    asked++;
    // The rows try the filter: .people and .notes are kept, a.md is dropped as no backstage name,
    // and .chats is dropped too. The id of a kept row must come back empty.
    std::vector<Row> rows(4);
    rows[0].name = ".people";
    rows[0].size = 9;
    rows[0].id = "dropped";
    rows[1].name = "a.md";
    rows[2].name = ".notes";
    rows[2].dir = true;
    rows[3].name = ".chats";
    return rows;
  };
  platform.parts.local = hooks;
  platform.use();
  // Joined under the id that the localID hook returns, because the event about the new rows goes
  // to that id's listeners.
  auto joined = join("local-mirror", "", "");

  // clouded is false for this folder, and that gives no value at all, unlike the empty list a
  // cloud folder may give at first.
  EXPECT_FALSE(cloudBackstage(dir.path()).has_value());
  auto first = cloudBackstage(folder);
  ASSERT_TRUE(first.has_value());  // answered at once, before the service has
  std::optional<std::vector<Row>> got;
  // Waits at most 500 times 10 ms, about five seconds, and stops as soon as there are rows.
  for (int i = 0; i < 500; i++) {
    got = cloudBackstage(folder);
    if (got && !got->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(namesOf(*got), (std::vector<std::string>{".people", ".notes"}));
  EXPECT_EQ((*got)[0].size, 9);
  EXPECT_EQ((*got)[0].id, "");
  EXPECT_EQ(asked.load(), 1);  // fresh for 5 s

  // The arrival of the rows must also send a tree event whose one path is "", the root. Both texts
  // have to be in the same event, and about two seconds are allowed for it.
  bool stirred = false;
  for (int i = 0; i < 200 && !stirred; i++) {
    while (auto item = joined.ch.tryRecv())
      if (item->text->find("\"type\":\"tree\"") != std::string::npos &&
          item->text->find("\"paths\":[\"\"]") != std::string::npos)
        stirred = true;
    if (!stirred) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stirred);
  joined.leave();

  // The mirror's root listing shows the cached rows as backstage rows.
  auto rows = DiskStore(folder, "local-mirror", "alice").list("");
  ASSERT_TRUE(rows.ok());
  // a.md is here as the checkout's own file and not from the cloud rows. .notes comes first
  // because its row is a folder.
  EXPECT_EQ(namesOf(*rows), (std::vector<std::string>{".notes", "a.md"}));  // .people is never listed
  EXPECT_TRUE((*rows)[0].back);

  backstageMoved(folder);
  // backstageMoved makes the cached rows stale, so this call asks again although the five seconds
  // may not be over. The asking happens in the background, hence the wait for the count to reach
  // 2.
  cloudBackstage(folder);
  for (int i = 0; i < 500 && asked.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace torvane
