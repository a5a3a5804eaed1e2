/*
 * Works on a real folder tree in a temporary directory and checks that no "..", absolute path or
 * link carries an operation past the folder that was opened. The fixture builds the tree and opens
 * its root for each test; the tests act through d() and check changes to the tree by plain paths,
 * so RootDir does not vouch for itself. Two kinds of return value are in use: calls that give
 * something return a Result, true on success, while calls that only act return an Err, true on
 * failure. For the second kind EXPECT_FALSE therefore means that the call worked.
 */
#include "base/fs/root_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

// TMP/outside.txt and TMP/outdir/keep sit beside the root; inside TMP/root:
//   a.txt "A", sub/b.txt "B", empty/
//   in -> sub/b.txt, indir -> sub, sub/back -> ../a.txt, updir -> .. (links that stay or leave)
//   up -> ../outside.txt, abs -> ROOT/a.txt (absolute, even though it points inside), sub/esc -> ../../outside.txt,
//   sub/outdir -> ../../outdir
class RootDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tmp_.path();
    root_ = top_ + "/root";
    // The folders come first: put() reports nothing when it cannot open its file.
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/empty");
    fs::create_directories(top_ + "/outdir");
    put(top_ + "/outside.txt", "OUT");
    put(top_ + "/outdir/keep", "KEEP");
    put(root_ + "/a.txt", "A");
    put(root_ + "/sub/b.txt", "B");
    link("sub/b.txt", "in");
    link("sub", "indir");
    link("../a.txt", "sub/back");
    link("..", "updir");
    link("../outside.txt", "up");
    // The one link with a full path as its target; it leads to a file inside, so a refusal can
    // only be due to its form.
    link(root_ + "/a.txt", "abs");
    link("../../outside.txt", "sub/esc");
    link("../../outdir", "sub/outdir");
    auto r = RootDir::open(root_);
    ASSERT_TRUE(r) << r.error().text();
    // dir_ is empty until here and d() does not check it. If the assertion above fails, googletest
    // skips the test body, so d() is not reached.
    dir_.emplace(*r);
  }
  static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // The target is stored as written and resolved from the folder that holds the link, which is why
  // sub/back needs "../a.txt" to reach the root's file.
  void link(const std::string& target, const std::string& at) { fs::create_symlink(target, root_ + "/" + at); }
  // A missing file reads as an empty string, not as an error.
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Compares contents, so a file outside that was deleted, emptied or rewritten shows up alike.
  bool outsideIntact() { return read(top_ + "/outside.txt") == "OUT" && read(top_ + "/outdir/keep") == "KEEP"; }
  const RootDir& d() { return *dir_; }

  // Members are destroyed in reverse order, so dir_ goes before tmp_.
  testing::TempDir tmp_;
  std::string top_, root_;
  std::optional<RootDir> dir_;
};

struct ReadCase {
  std::string name;
  std::optional<std::string> want;  // none: must fail
};

TEST_F(RootDirTest, ReadsStayInside) {
  std::vector<ReadCase> cases = {
      {"a.txt", "A"},
      {"sub/b.txt", "B"},
      {"./sub//b.txt", "B"},
      {"in", "B"},           // a link inside
      {"indir/b.txt", "B"},  // through a linked folder
      {"sub/back", "A"},     // a link that climbs but stays inside
      {"sub/../a.txt", "A"},
      {"../outside.txt", std::nullopt},
      {"sub/../../outside.txt", std::nullopt},
      {"up", std::nullopt},       // a link that leaves
      {"sub/esc", std::nullopt},  // a deeper link that leaves
      {"updir/outside.txt", std::nullopt},
      {"abs", std::nullopt},  // absolute links fail even when they point inside
      {root_ + "/a.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = d().readFile(c.name);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name << " read " << *r;
    }
  }
  auto esc = d().readFile("up");
  ASSERT_FALSE(esc);
  // Leaving the folder must not look like absence, or a caller could take the name for one that is
  // free.
  EXPECT_FALSE(isNotExist(esc.error())) << esc.error().text();
  EXPECT_EQ(esc.error().text(), "open up: path escapes from parent");
  auto missing = d().readFile("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().text();
}

// Each failure carries the code and number of its system error, and the words people read stay as they were.
TEST_F(RootDirTest, FailuresCarryTheirCode) {
  // These two bring both kinds of return value to a plain Error. An unexpected success becomes
  // "did not fail", whose text matches no row of the table.
  auto fails = [](auto got) -> Error { return got ? Error("did not fail") : got.error(); };
  auto failsErr = [](Err got) -> Error { return got ? *got : Error("did not fail"); };
  // 300 characters, past the 255 that Linux file systems commonly allow for one name.
  std::string longName(300, 'n');
  // The operations run while the table is being built, from top to bottom, and the loop only
  // compares. Each of them must fail, so the tree stays the same for the rows after it.
  struct Case {
    const char* what;
    Error err;
    ErrorCode code;
    int sysErr;
    std::string text;
  } cases[] = {
      {"missing", fails(d().readFile("missing")), ErrorCode::notFound, ENOENT,
       "open missing: no such file or directory"},
      {"under a file", fails(d().readFile("a.txt/x")), ErrorCode::notFound, ENOTDIR, "open a.txt/x: not a directory"},
      {"missing folder", fails(d().list("nope")), ErrorCode::notFound, ENOENT, "open nope: no such file or directory"},
      {"sub of a file", fails(d().sub("a.txt")), ErrorCode::notFound, ENOTDIR, "open a.txt: not a directory"},
      {"link out", fails(d().readFile("up")), ErrorCode::escapes, EXDEV, "open up: path escapes from parent"},
      {"climb out", fails(d().stat("../outside.txt")), ErrorCode::escapes, EXDEV,
       "stat ../outside.txt: path escapes from parent"},
      {"link on a literal walk", fails(d().openLiteral("in", O_RDONLY)), ErrorCode::other, ELOOP,
       "open in: too many levels of symbolic links"},
      {"folder there", failsErr(d().mkdir("sub", 0755)), ErrorCode::exists, EEXIST, "mkdir sub: file exists"},
      {"folder not empty", failsErr(d().remove("sub")), ErrorCode::exists, ENOTEMPTY,
       "remove sub: directory not empty"},
      {"name too long", fails(d().readFile(longName)), ErrorCode::tooLarge, ENAMETOOLONG,
       "open " + longName + ": file name too long"},
      // An entry's own name is looked at beside the handle, a longer way through it: they fail alike.
      {"no entry", fails(d().lstat("missing")), ErrorCode::notFound, ENOENT, "lstat missing: no such file or directory"},
      {"no entry below", fails(d().lstat("sub/missing")), ErrorCode::notFound, ENOENT,
       "lstat sub/missing: no such file or directory"},
      {"entry name too long", fails(d().lstat(longName)), ErrorCode::tooLarge, ENAMETOOLONG,
       "lstat " + longName + ": file name too long"},
      {"the parent", fails(d().lstat("..")), ErrorCode::escapes, EXDEV, "lstat ..: path escapes from parent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), c.code) << c.what << ": " << c.err.text();
    EXPECT_EQ(c.err.sysErr(), c.sysErr) << c.what;
    EXPECT_EQ(c.err.text(), c.text) << c.what;
    // ENOTDIR counts as not existing too: a.txt/x cannot be there while a.txt is a file.
    EXPECT_EQ(isNotExist(c.err), c.code == ErrorCode::notFound) << c.what;
    // Wrapped, it is still the same kind of failure.
    EXPECT_EQ(isNotExist(wrap(c.err, "put")), c.code == ErrorCode::notFound) << c.what;
    EXPECT_EQ(wrap(c.err, "put").code(), c.code) << c.what;
  }
  EXPECT_TRUE(outsideIntact());
}

TEST_F(RootDirTest, StatFollowsLstatDoesNot) {
  auto s = d().stat("in");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(S_ISREG(s->st_mode));
  // The size of the target "B". The link itself would report 9, the length of "sub/b.txt".
  EXPECT_EQ(s->st_size, 1);
  auto l = d().lstat("in");
  ASSERT_TRUE(l);
  EXPECT_TRUE(S_ISLNK(l->st_mode));
  // The leaving link is itself an entry inside: it can be looked at and read, never followed.
  auto ul = d().lstat("up");
  ASSERT_TRUE(ul) << ul.error().text();
  EXPECT_TRUE(S_ISLNK(ul->st_mode));
  EXPECT_FALSE(d().stat("up"));
  auto target = d().readlink("up");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "../outside.txt");
  EXPECT_FALSE(d().readlink("a.txt"));  // not a link
  // lstat() leaves only the last part of a name unfollowed; updir stands in the middle, is
  // resolved, and leads out.
  EXPECT_FALSE(d().lstat("updir/outside.txt"));
  // The empty name and "." both stand for the root folder itself.
  for (std::string self : {"", "."}) {
    auto here = d().lstat(self);
    ASSERT_TRUE(here) << self;
    EXPECT_TRUE(S_ISDIR(here->st_mode)) << self;
  }
  auto file = d().lstat("a.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->st_mode));
  auto top = d().stat("");
  ASSERT_TRUE(top);
  EXPECT_TRUE(S_ISDIR(top->st_mode));
}

TEST_F(RootDirTest, OpenFileCreatesOnlyInside) {
  // The parent is reached through a link that stays inside, so the new file lands in sub.
  auto f = d().openFile("indir/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(write(f->get(), "N", 1), 1);
  EXPECT_EQ(read(root_ + "/sub/new.txt"), "N");
  // The flag is set although the caller did not ask for it, so the descriptor is not passed on to
  // a program started with exec.
  EXPECT_NE(fcntl(f->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(d().openFile("updir/made.txt", O_WRONLY | O_CREAT, 0644));
  EXPECT_FALSE(d().openFile("../made.txt", O_WRONLY | O_CREAT, 0644));
  // Both names above would have ended at this one path.
  EXPECT_FALSE(fs::exists(top_ + "/made.txt"));
  // Writing through a leaving link must not reach its target.
  EXPECT_FALSE(d().openFile("up", O_WRONLY | O_TRUNC));
  EXPECT_TRUE(outsideIntact());
  // O_NOFOLLOW refuses even an inside link at the end.
  EXPECT_FALSE(d().openFile("in", O_RDONLY | O_NOFOLLOW));
}

TEST_F(RootDirTest, MkdirAllInsideOnly) {
  ASSERT_FALSE(d().mkdirAll("x/y/z", 0755));
  EXPECT_TRUE(fs::is_directory(root_ + "/x/y/z"));
  EXPECT_FALSE(d().mkdirAll("x/y/z", 0755));  // already there
  // Goes through an inside link and ends in a slash; neither stops it.
  ASSERT_FALSE(d().mkdirAll("indir/deeper/", 0755));
  EXPECT_TRUE(fs::is_directory(root_ + "/sub/deeper"));
  // The next three leave by a link to the parent, by a deeper link to a neighbouring folder, and
  // by "..". The two paths checked afterwards are where they would have landed.
  EXPECT_TRUE(d().mkdirAll("updir/evil", 0755));
  EXPECT_TRUE(d().mkdirAll("sub/outdir/evil", 0755));
  EXPECT_TRUE(d().mkdirAll("../evil", 0755));
  EXPECT_TRUE(d().mkdirAll("a.txt/x", 0755));  // a file on the way
  EXPECT_FALSE(fs::exists(top_ + "/evil"));
  EXPECT_FALSE(fs::exists(top_ + "/outdir/evil"));
  // Unlike mkdirAll(), mkdir() fails when the folder is already there.
  EXPECT_TRUE(d().mkdir("sub", 0755));  // exists
  EXPECT_FALSE(d().mkdir("one", 0755));
  EXPECT_TRUE(fs::is_directory(root_ + "/one"));
  EXPECT_TRUE(d().mkdir("updir/two", 0755));
}

TEST_F(RootDirTest, RenameInsideOnly) {
  // The new name is resolved through indir, so the file moves into sub.
  ASSERT_FALSE(d().rename("a.txt", "indir/a2.txt"));
  EXPECT_EQ(read(root_ + "/sub/a2.txt"), "A");
  EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  // Both ends of a rename are held inside. The target is tried first by ".." and then by a link to
  // the parent, and further down the source lies outside.
  EXPECT_TRUE(d().rename("sub/b.txt", "../stolen"));
  EXPECT_TRUE(d().rename("sub/b.txt", "updir/stolen"));
  EXPECT_FALSE(fs::exists(top_ + "/stolen"));
  EXPECT_TRUE(d().rename("../outside.txt", "mine"));
  // Renaming the leaving link moves the link, not what it points at.
  ASSERT_FALSE(d().rename("up", "up2"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/up2"));
  EXPECT_TRUE(outsideIntact());
}

TEST_F(RootDirTest, ChmodFollowsOnlyInside) {
  // The mode goes to the file the link points at, sub/b.txt.
  ASSERT_FALSE(d().chmod("in", 0600));
  EXPECT_EQ(fs::status(root_ + "/sub/b.txt").permissions() & fs::perms::mask, fs::perms(0600));
  // Noted beforehand because the mode of a new file depends on the umask.
  auto before = fs::status(top_ + "/outside.txt").permissions();
  EXPECT_TRUE(d().chmod("up", 0777));
  EXPECT_TRUE(d().chmod("../outside.txt", 0777));
  EXPECT_EQ(fs::status(top_ + "/outside.txt").permissions(), before);
}

TEST_F(RootDirTest, RemoveOneEntry) {
  ASSERT_FALSE(d().remove("in"));  // the link, not its target
  // symlink_status() asks about the entry itself. exists() on the path would follow the link and
  // miss one left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/in")));
  EXPECT_EQ(read(root_ + "/sub/b.txt"), "B");
  ASSERT_FALSE(d().remove("up"));
  EXPECT_TRUE(outsideIntact());
  EXPECT_TRUE(d().remove("sub"));  // not empty
  ASSERT_FALSE(d().remove("empty"));
  EXPECT_FALSE(fs::exists(root_ + "/empty"));
  auto gone = d().remove("missing");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(isNotExist(*gone));
  EXPECT_TRUE(d().remove("../outside.txt"));
  // The empty name is the root, which cannot be removed through its own handle.
  EXPECT_TRUE(d().remove(""));
  EXPECT_TRUE(outsideIntact());
}

TEST_F(RootDirTest, RemoveAllNeverLeavesTheFolder) {
  // Following sub/outdir here would delete outdir/keep, and outsideIntact() would show it.
  ASSERT_FALSE(d().removeAll("sub"));  // holds links that leave, to a file and to a folder
  EXPECT_FALSE(fs::exists(root_ + "/sub"));
  EXPECT_TRUE(outsideIntact());
  ASSERT_FALSE(d().removeAll("updir"));  // a link to the parent: only the link goes
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/updir")));
  EXPECT_TRUE(outsideIntact());
  // A name that is not there counts as done, even below a missing folder, whereas remove() reports
  // it.
  EXPECT_FALSE(d().removeAll("missing"));
  EXPECT_FALSE(d().removeAll("missing/deeper"));
  EXPECT_TRUE(d().removeAll(""));
  EXPECT_TRUE(d().removeAll("."));
  EXPECT_TRUE(d().removeAll("../outdir"));
  // Shows that the root was refused before its contents were touched.
  EXPECT_TRUE(fs::exists(root_ + "/a.txt"));
  EXPECT_TRUE(outsideIntact());
}

TEST_F(RootDirTest, RemoveAllDeepTree) {
  // "deep" and 200 times "/d" give 201 nested folders and a name of 404 characters, well short of
  // the 4096 Linux allows for a path, so put() can still reach the bottom by a plain path.
  std::string p = "deep";
  for (int i = 0; i < 200; ++i) p += "/d";
  ASSERT_FALSE(d().mkdirAll(p, 0755));
  put(root_ + "/" + p + "/f", "x");
  ASSERT_FALSE(d().removeAll("deep"));
  EXPECT_FALSE(fs::exists(root_ + "/deep"));
}

TEST_F(RootDirTest, ListInByteOrderWithTypes) {
  put(root_ + "/B", "");
  put(root_ + "/_", "");
  auto l = d().list("");
  ASSERT_TRUE(l) << l.error().text();
  std::vector<std::string> names;
  for (const auto& e : *l) names.push_back(e.name);
  // In byte order B (0x42) and _ (0x5F) come before the lower-case letters from 0x61 on; sorting
  // by locale could place them elsewhere. "." and ".." are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a.txt", "abs", "empty", "in", "indir", "sub", "up", "updir"}));
  for (const auto& e : *l) {
    if (e.name == "sub" || e.name == "empty") {
      EXPECT_TRUE(e.isDir()) << e.name;
    }
    if (e.name == "a.txt") {
      EXPECT_TRUE(e.isFile());
    }
    // The type is that of the entry itself: indir is a link here, although it points at a folder.
    if (e.name == "indir" || e.name == "up") {
      EXPECT_TRUE(e.isLink()) << e.name;
    }
  }
  // The folder to be listed may be reached through a link, as long as it stays inside.
  auto via = d().list("indir");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->size(), 4u);  // b.txt back esc outdir
  EXPECT_FALSE(d().list("updir"));
  EXPECT_FALSE(d().list("sub/outdir"));
  EXPECT_FALSE(d().list("a.txt"));
}

TEST_F(RootDirTest, SubFolderIsItsOwnBoundary) {
  auto s = d().sub("indir");
  ASSERT_TRUE(s) << s.error().text();
  // path() keeps the name that was asked for and does not resolve the link to root/sub.
  EXPECT_EQ(s->path(), root_ + "/indir");
  auto b = s->readFile("b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "B");
  // back points to ../a.txt. From the root that is allowed; from here it climbs out.
  EXPECT_FALSE(s->readFile("back"));  // inside the root, but outside this folder
  EXPECT_FALSE(s->readFile("../a.txt"));
  EXPECT_FALSE(d().sub("updir"));
  // The copy has the same descriptor number, not a duplicate of it.
  RootDir copy = *s;  // copies share the handle
  EXPECT_EQ(copy.fd(), s->fd());
}

// Needs no tree, so it does without the fixture. The failed open is reported as a missing name,
// like any other.
TEST(RootDir, OpenMissingFolderFails) {
  testing::TempDir tmp;
  auto r = RootDir::open(tmp.path() + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

}  // namespace
}  // namespace torvane
