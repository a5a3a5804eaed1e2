#include "protocol/zips.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/proc/child.h"
#include "places/account_files.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/place_fixture.h"
#include "protocol/folders.h"
#include "protocol/map_store.h"
#include "support/files.h"
#include "support/recorder.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::spit;

struct Entry {
  std::string name;
  int type = 0;  // AE_IFREG, AE_IFLNK, ...
  int perm = 0;
  std::string link, data;
};

// The archive read back through libarchive's seeking reader, which goes by the central directory.
std::vector<Entry> readZip(const std::string& bytes) {
  std::vector<Entry> out;
  // An archive of nothing is its end record alone, which the reader does not take for a zip.
  if (bytes.size() == 22 && bytes.compare(0, 4, "PK\5\6") == 0) return out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  // Names as the archive holds them, whatever this process's locale.
  archive_read_set_format_option(a, "zip", "hdrcharset", "UTF-8");
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry got;
    const char* name = archive_entry_pathname(e);
    got.name = name ? name : "";
    got.type = int(archive_entry_filetype(e));
    got.perm = int(archive_entry_perm(e));
    if (const char* l = archive_entry_symlink(e)) got.link = l;
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) got.data.append(buf, size_t(n));
    out.push_back(std::move(got));
  }
  archive_read_free(a);
  return out;
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

ChildResult runTool(const std::string& program, const std::vector<std::string>& args) {
  ChildSpec job;
  job.program = program;
  job.args = args;
  job.env = processEnv();
  job.limit = std::chrono::seconds(60);
  auto got = runChild(job);
  EXPECT_TRUE(got.ok()) << program << ": " << (got.ok() ? "" : got.error().text());
  return got.ok() ? *got : ChildResult{};
}

// The line of a listing that ends with the name.
std::string lineOf(const std::string& listing, const std::string& name) {
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.size() > name.size() && line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0)
      return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

// Counts what the zip answer did, in order.
class Watcher : public testing::Recorder {
 public:
  Err write(std::string_view bytes) override {
    writes++;
    if (failAfter >= 0 && writes > failAfter) return Error("gone");
    return Recorder::write(bytes);
  }
  Err flush() override {
    if (writes == 0) flushedFirst = true;
    return std::nullopt;
  }
  int writes = 0;
  int failAfter = -1;
  bool flushedFirst = false;
};

class ZipTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "site");
    root = placeDir("ann", "site");
    spit(root + "/index.html", "<p>hi</p>\n");
    spit(root + "/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((root + "/run.sh").c_str(), 0755);
    spit(root + "/sub/a.txt", "aaa\n");
    spit(root + "/.well-known/x.txt", "known\n");
    fs::create_directories(root + "/empty");
    fs::create_directories(root + "/deep/emptier");
    fs::create_symlink("sub/a.txt", root + "/link");
    // A backstage file that the listing shows its editors.
    spit(backstageOf(root) + "/.notes", "backstage notes\n");
  }
  std::string id, root;
};

TEST_F(ZipTest, APlaceStructureReadsBack) {
  DiskStore s = storeAt("ann", "site", id, "ann");
  Watcher w;
  treeZip(w, s, "");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(w.headers.get("Content-Encoding"), "identity");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=site.zip");
  EXPECT_EQ(w.headers.get("Content-Length"), "");
  EXPECT_TRUE(w.flushedFirst);

  auto entries = readZip(w.body);
  auto names = namesOf(entries);
  std::sort(names.begin(), names.end());
  // No folder entries at all, so empty folders leave nothing; the dot files the listing shows are kept.
  EXPECT_EQ(names, (std::vector<std::string>{"site/.notes", "site/.well-known/x.txt", "site/index.html", "site/link",
                                             "site/run.sh", "site/sub/a.txt"}));
  const Entry* run = find(entries, "site/run.sh");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->type, AE_IFREG);
  EXPECT_EQ(run->perm, 0755);
  EXPECT_EQ(run->data, "#!/bin/sh\necho hi\n");
  const Entry* page = find(entries, "site/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->perm, 0644);
  EXPECT_EQ(page->data, "<p>hi</p>\n");
  const Entry* link = find(entries, "site/link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, AE_IFLNK);
  EXPECT_EQ(link->link, "sub/a.txt");
  EXPECT_EQ(find(entries, "site/.notes")->data, "backstage notes\n");

  // The system's own unzip finds every entry sound, and lists the modes and the stored link.
  std::string file = dir.path() + "/site.zip";
  spit(file, w.body);
  auto tested = runTool("unzip", {"-t", file});
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
  auto info = runTool("zipinfo", {file});
  EXPECT_NE(info.out.find("-rwxr-xr-x"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("lrwxr-xr-x"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("drw"), std::string::npos) << info.out;
  // The link is stored, everything else deflated.
  EXPECT_NE(lineOf(info.out, "site/link").find(" stor "), std::string::npos) << info.out;
  EXPECT_NE(lineOf(info.out, "site/index.html").find(" defN "), std::string::npos) << info.out;
  EXPECT_NE(lineOf(info.out, "site/sub/a.txt").find(" defN "), std::string::npos) << info.out;
  // No entry carries a time: the DOS fields hold their least value and no extra field holds one.
  auto verbose = runTool("zipinfo", {"-v", file});
  size_t dated = 0;
  const std::string least = "file last modified on (DOS date/time):          1980 Jan 1 00:00:00";
  for (size_t at = 0; (at = verbose.out.find(least, at)) != std::string::npos; at += least.size()) dated++;
  EXPECT_EQ(dated, entries.size()) << verbose.out;
  EXPECT_EQ(verbose.out.find("UT extra field"), std::string::npos) << verbose.out;
}

TEST_F(ZipTest, ASubfolderIsNamedAfterItself) {
  DiskStore s = storeAt("ann", "site", id, "ann");
  Watcher w;
  treeZip(w, s, "sub/");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=sub.zip");
  EXPECT_EQ(namesOf(readZip(w.body)), std::vector<std::string>{"sub/a.txt"});

  // A name that needs quoting or encoding gets it.
  spit(root + "/my notes/é.txt", "x");
  Watcher odd;
  treeZip(odd, s, "my notes");
  EXPECT_EQ(odd.headers.get("Content-Disposition"), "attachment; filename=\"my notes.zip\"");
  // Read by the system's unzip, which takes the name as the archive's UTF-8 flag says.
  std::string file = dir.path() + "/odd.zip";
  spit(file, odd.body);
  EXPECT_EQ(runTool("zipinfo", {"-1", file}).out, "my notes/é.txt\n");
}

TEST_F(ZipTest, AnAccountSpaceHoldsItsPlaces) {
  place("ann", "notes");
  spit(placeDir("ann", "notes") + "/a.md", "# a\n");
  spit(accountFile("ann") + "x", "");  // not in the space
  AccountStore s("ann", "ann");
  Watcher w;
  treeZip(w, s, "");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=ann.zip");
  auto entries = readZip(w.body);
  EXPECT_TRUE(find(entries, "ann/notes/a.md"));
  EXPECT_TRUE(find(entries, "ann/site/index.html"));
  EXPECT_TRUE(find(entries, "ann/site/sub/a.txt"));
  for (const auto& e : entries) EXPECT_NE(e.name[0], '/') << e.name;

  // The instance place names no one: a plain word.
  AccountStore instance("", "root");
  Watcher iw;
  treeZip(iw, instance, "");
  EXPECT_EQ(iw.headers.get("Content-Disposition"), "attachment; filename=place.zip");
  for (const auto& e : readZip(iw.body)) EXPECT_EQ(e.name.rfind("place/", 0), 0u) << e.name;
}

TEST(Zip, TheZullFolderIsLeftOutOnlyAtTheRoot) {
  testing::MapStore s;
  s.name = "p";
  s.dir("", ".zull");
  s.file(".zull", "state", "x");
  s.dir("", "in");
  s.dir("in", ".zull");
  s.file("in/.zull", "kept", "y");
  s.file("", "gone.txt", "z");
  s.files.erase("gone.txt");  // listed, but it can't be read
  testing::Recorder w;
  treeZip(w, s, "");
  EXPECT_EQ(namesOf(readZip(w.body)), std::vector<std::string>{"p/in/.zull/kept"});
}

TEST(Zip, NamesThatClimbOutWithBackslashesAreLeftOut) {
  testing::MapStore s;
  s.name = "p";
  for (const char* name : {"x\\..\\..\\evil.bat", "..\\up.txt", "\\rooted.txt", "in\\..", "a..b.txt", "x\\y.txt"})
    s.file("", name, "z");
  s.dir("", "sub\\..\\..");
  s.file("sub\\..\\..", "inside.txt", "z");
  testing::Recorder w;
  treeZip(w, s, "");
  EXPECT_EQ(namesOf(readZip(w.body)), (std::vector<std::string>{"p/a..b.txt", "p/x\\y.txt"}));
}

TEST(Zip, StreamsFileByFileAndStopsAtTheFirstFailedWrite) {
  testing::MapStore s;
  s.name = "big";
  std::mt19937 random(7);
  for (int i = 0; i < 8; i++) {
    std::string bytes(200 * 1024, '\0');
    for (auto& c : bytes) c = char(random());
    s.file("", "f" + std::to_string(i) + ".bin", bytes);
  }
  Watcher w;
  treeZip(w, s, "");
  // Sent as it was made, not in one piece at the end.
  EXPECT_GT(w.writes, 8);
  EXPECT_EQ(readZip(w.body).size(), 8u);

  s.reads.clear();
  Watcher broken;
  broken.failAfter = 1;
  treeZip(broken, s, "");
  // The walk ended with the failure instead of reading every file.
  EXPECT_LT(s.reads.size(), 4u);
}

}  // namespace
}  // namespace torvane
