/*
 * Checks how a place's files and their history are read: git blob ids, the parsing of git's change
 * lines, commit logs, and the answers treeFile, treeFolder and serveBlob give. The fixture's
 * helpers write and commit real files in a git repository, then send a request through treeFile
 * and keep the answer in a Recorder. Two ways of reading run through the tests: a plain request,
 * tagged by the file's stamp, and one that accepts JSON, tagged by the blob id of its bytes.
 * Versions named after an @ have tags and caching rules of their own.
 */
#include "protocol/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/custom_domains.h"
#include "base/json/json.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "places/disk_store.h"
#include "places/git_runner.h"
#include "places/place_fixture.h"
#include "protocol/folders.h"
#include "protocol/rows.h"
#include "support/files.h"
#include "support/git.h"
#include "support/recorder.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Recorder;
using testing::spit;

// Expected where the name fixes the bytes, as a commit does: a cache may keep the answer for
// 31536000 seconds, which is 365 days, without asking again.
const std::string kImmutable = "public, max-age=31536000, immutable";

// Accepts a full SHA-1 name in lowercase and nothing else, so an abbreviated hash fails.
bool hex40(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// HTTP puts an entity tag in double quotes. There is no W/ before it, so these are strong tags,
// which If-Range needs.
std::string tagOf(const std::string& s) { return "\"" + s + "\""; }

// Git hashes a short header with the type and the length before the bytes, so even the empty blob
// has an id that differs from the plain SHA-1 of nothing.
TEST(BlobID, KnownIDs) {
  EXPECT_EQ(blobID(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(blobID("abc"), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
  // And what git itself says of bytes with a NUL in them.
  std::string bytes("a\0b\nc", 5);
  GitOpts opts;
  opts.input = bytes;
  auto git = gitOut({"hash-object", "--stdin"}, opts);
  ASSERT_TRUE(git.ok());
  // git ends its answer with a newline, which has to go before the two can be equal.
  EXPECT_EQ(blobID(bytes), trimSpace(*git));
}

TEST(ChangesIn, RawAndNumstatLines) {
  // Lines that start with a colon say what happened to a path; the lines after them count its
  // added and deleted lines. The two kinds are joined by path, and the entries come out in the
  // order of the colon lines.
  std::string text =
      "\n"
      ":100644 000000 422c2b7 0000000 D\ta.txt\n"
      ":100644 000000 88768ef 0000000 D\tb.bin\n"
      ":000000 100644 0000000 c1512ed A\tc.txt\n"
      ":000000 100644 0000000 bca70f3 A\t\"sp \\303\\244.txt\"\n"
      ":100644 100644 1111111 2222222 M\tkept.md\n"
      ":100644 100644 1111111 2222222 M\n"  // no path: ignored
      "0\t2\ta.txt\n"
      "-\t-\tb.bin\n"
      "3\t0\tc.txt\n"
      "1\t0\t\"sp \\303\\244.txt\"\n"
      "7\t1\tunknown.md\n"  // no raw line for it: ignored
      "garbage\n";
  auto got = changesIn(text);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].file, "a.txt");
  EXPECT_TRUE(got[0].gone);
  EXPECT_FALSE(got[0].isNew);
  // The counts are optional values: 0 here means counted and none added, which differs from the
  // missing count of a binary file.
  EXPECT_EQ(got[0].add, 0);
  EXPECT_EQ(got[0].del, 2);
  EXPECT_EQ(got[1].file, "b.bin");
  EXPECT_FALSE(got[1].add.has_value());
  EXPECT_FALSE(got[1].del.has_value());
  EXPECT_EQ(got[2].file, "c.txt");
  EXPECT_TRUE(got[2].isNew);
  EXPECT_EQ(got[2].add, 3);
  // Git quotes such a path and writes its bytes in octal: \303\244 is c3 a4, the UTF-8 for one
  // letter. The path must be decoded before it can be matched with its counts.
  EXPECT_EQ(got[3].file, "sp \xc3\xa4.txt");
  EXPECT_EQ(got[3].add, 1);
  EXPECT_EQ(got[4].file, "kept.md");
  EXPECT_FALSE(got[4].isNew || got[4].gone);
  EXPECT_FALSE(got[4].add.has_value());  // no numstat line
  // "gone" and "new" are written only when true, while "add" and "del" stay in place as null when
  // there is no count.
  EXPECT_EQ(toWire(changeJSON(got[1])), R"({"file":"b.bin","gone":true,"add":null,"del":null})");
  EXPECT_EQ(toWire(changeJSON(got[2])), R"({"file":"c.txt","new":true,"add":3,"del":0})");
}

// ann's place "site" in a repositories root of its own, served by a disk store with ann as its owner.
class FilesTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "site");
    root = placeDir("ann", "site");
  }
  // Builds a new store on each call, so a test that changes a file between two requests doesn't
  // depend on what one store object may have kept.
  DiskStore store() { return DiskStore(root, id, "ann", PlaceLoc{"ann", "site"}, "own"); }
  std::string git(const std::vector<std::string>& args, const std::string& in = "") {
    return testing::git(in.empty() ? root : in, args);
  }
  // Name and email are passed on the command line, so commits work on a machine without a git
  // identity and the log's author is known. A second -m becomes the message's body. Returns the
  // new commit's full hash.
  std::string commitAll(const std::string& subject, const std::string& body = "", const std::string& in = "") {
    std::string folder = in.empty() ? root : in;
    git({"add", "-A"}, folder);
    std::vector<std::string> args = {
        "-c", "user.email=ann@mail.example.org", "-c", "user.name=Ann Author", "commit", "-q", "-m", subject};
    if (!body.empty()) args.insert(args.end(), {"-m", body});
    git(args, folder);
    return git({"rev-parse", "HEAD"}, folder);
  }
  // Parsing throws on anything that isn't JSON, which fails the test that asked.
  nlohmann::json log(const std::string& path) {
    DiskStore s = store();
    return nlohmann::json::parse(gitLog(path, s));
  }
  // The path goes in twice, once within the URL and once by itself, and "folder" tells treeFile
  // that it was asked for as a folder.
  Recorder get(const std::string& path, bool folder, std::map<std::string, std::string> headers = {},
               const std::string& method = "GET") {
    Recorder w;
    Request r = testing::makeRequest(method, "/k/ann/site/" + path);
    for (const auto& [k, v] : headers) r.header.set(k, v);
    DiskStore s = store();
    treeFile(w, r, s, path, folder);
    return w;
  }
  // ASSERT macros work only in functions that return void, so a missing row is reported with
  // EXPECT and an empty stamp is returned.
  std::string stampOf(const std::string& path) {
    DiskStore s = store();
    auto row = rowAt(s, path);
    EXPECT_TRUE(row.has_value()) << path;
    return row ? row->id : "";
  }

  std::string id, root;
  // The header that picks the JSON way of reading. The bytes of a file come back unchanged either
  // way.
  const std::map<std::string, std::string> json = {{"Accept", "application/json"}};
};

TEST_F(FilesTest, LogOfAddDeleteMoveAndBinary) {
  spit(root + "/a.txt", "one\ntwo\n");
  // The length is given because the bytes start with a NUL, at which a plain C string would end: 3
  // control bytes and 6 letters make 9. The NUL also makes git treat the file as binary.
  spit(root + "/b.bin", std::string("\0\1\2binary", 9));
  std::string first = commitAll("first", "  the body, with blanks around  \n\n");
  // Most lines stay the same, so git could take this for a rename. The log must still show a.txt
  // gone with 2 lines deleted and c.txt new with 3 added.
  fs::rename(root + "/a.txt", root + "/c.txt");
  spit(root + "/c.txt", "one\ntwo\nthree\n");
  fs::remove(root + "/b.bin");
  std::string second = commitAll("second");

  auto all = log("");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u) << all.dump();
  // The newest commit comes first.
  const auto& s = all[0];
  EXPECT_EQ(s["hash"], second);
  EXPECT_TRUE(hex40(s["hash"]));
  EXPECT_EQ(s["author"], "Ann Author");
  EXPECT_EQ(s["email"], "ann@mail.example.org");
  EXPECT_EQ(s["subject"], "second");
  EXPECT_EQ(s["body"], "");
  EXPECT_EQ(s["decoration"], "HEAD -> main");
  EXPECT_EQ(s["date"].get<std::string>().size(), 25u) << s["date"];  // 2006-01-02T15:04:05+00:00
  EXPECT_FALSE(s.contains("away"));
  // The move is one gone and one new change; the deletion of the binary counts no lines.
  std::map<std::string, nlohmann::json> files;
  // Keyed by name, so the checks below don't depend on the order in which git lists the files.
  for (const auto& f : s["files"]) files[f["file"]] = f;
  ASSERT_EQ(files.size(), 3u) << s["files"].dump();
  EXPECT_EQ(files["a.txt"]["gone"], true);
  EXPECT_FALSE(files["a.txt"].contains("new"));
  EXPECT_EQ(files["a.txt"]["del"], 2);
  EXPECT_EQ(files["c.txt"]["new"], true);
  EXPECT_EQ(files["c.txt"]["add"], 3);
  EXPECT_EQ(files["b.bin"]["gone"], true);
  EXPECT_TRUE(files["b.bin"]["add"].is_null());
  EXPECT_TRUE(files["b.bin"]["del"].is_null());

  const auto& f = all[1];
  EXPECT_EQ(f["hash"], first);
  EXPECT_EQ(f["decoration"], "");
  // The blanks and empty lines around the body passed to commitAll are trimmed, and the comma and
  // the words within stay as they were.
  EXPECT_EQ(f["body"], "the body, with blanks around");
  ASSERT_EQ(f["files"].size(), 2u);
  EXPECT_EQ(f["files"][0]["file"], "a.txt");
  EXPECT_EQ(f["files"][0]["new"], true);
  EXPECT_EQ(f["files"][0]["add"], 2);
  EXPECT_EQ(f["files"][1]["file"], "b.bin");
  EXPECT_TRUE(f["files"][1]["add"].is_null());

  // A path's history holds only its commits, with every file they changed.
  auto ofC = log("c.txt");
  // The history doesn't follow the move back to a.txt: c.txt first exists in the second commit.
  ASSERT_EQ(ofC.size(), 1u);
  EXPECT_EQ(ofC[0]["hash"], second);
  EXPECT_EQ(ofC[0]["files"].size(), 3u);
  // The file is gone from the folder, yet its history still holds both the commit that added it
  // and the one that deleted it.
  EXPECT_EQ(log("b.bin").size(), 2u);
  EXPECT_EQ(log("never.txt").dump(), "[]");
  // Field order is fixed.
  DiskStore st = store();
  // The order is checked on the raw text, since the parsed object sorts its keys and would hide
  // it. Position 1 is right after the list's opening bracket.
  std::string wire = gitLog("c.txt", st);
  EXPECT_EQ(wire.find("{\"hash\":"), 1u) << wire;
  EXPECT_LT(wire.find("\"date\""), wire.find("\"author\""));
  EXPECT_LT(wire.find("\"body\""), wire.find("\"files\""));

  // A read of PATH@log and of @log answers the same history; the store itself reads no history.
  EXPECT_EQ(readOrHistory(st, "c.txt@log").value_or("?"), wire);
  EXPECT_EQ(readOrHistory(st, "@log").value_or("?"), gitLog("", st));
  // Only readOrHistory understands the suffix; to the store it is part of an ordinary file name,
  // and no such file exists.
  EXPECT_TRUE(isNotExist(st.read("c.txt@log").error()));
  // A file whose own name ends so is read as itself.
  spit(root + "/odd@log", "itself");
  EXPECT_EQ(readOrHistory(st, "odd@log").value_or("?"), "itself");
}

TEST_F(FilesTest, LogOfAnEmptyPlaceIsEmpty) {
  EXPECT_EQ(log("").dump(), "[]");
  DiskStore st = store();
  EXPECT_EQ(gitLog("", st), "[]");
}

TEST_F(FilesTest, LogMarksWhatIsNotPushedOrPulled) {
  spit(root + "/a.txt", "one\n");
  std::string shared = commitAll("shared");
  std::string remote = dir.path() + "/remote.git";
  // The branch is named so that the bare repository's HEAD points at the one pushed below, which
  // is what the later clone checks out.
  ASSERT_TRUE(gitOut({"init", "-q", "--bare", "-b", "main", remote}).ok());
  git({"remote", "add", "torvane", remote});
  git({"push", "-q", "torvane", "main"});
  // Without a tracked branch the upstream is torvane/ and the branch.
  git({"fetch", "-q", "torvane"});
  // The folder's branch was pushed without setting an upstream, so this name comes from the
  // fallback and not from git's configuration.
  EXPECT_EQ(upstreamRef(root), "torvane/main");

  spit(root + "/mine.txt", "local\n");
  std::string mine = commitAll("not pushed");
  std::string other = dir.path() + "/other";
  ASSERT_TRUE(gitOut({"clone", "-q", remote, other}).ok());
  spit(other + "/theirs.txt", "remote\n");
  std::string theirs = commitAll("not pulled", "", other);
  git({"push", "-q", "origin", "main"}, other);
  // Fetching moves torvane/main but merges nothing. Each side now has one commit that the other
  // lacks, on top of the shared one.
  git({"fetch", "-q", "torvane"});

  // The log must cover the branch and its upstream together: one commit marked away is only local,
  // the other only on the remote, and "shared" carries no mark.
  auto all = log("");
  std::map<std::string, nlohmann::json> byHash;
  for (const auto& c : all) byHash[c["hash"]] = c;
  ASSERT_EQ(byHash.size(), 3u) << all.dump();
  EXPECT_EQ(byHash[mine]["away"], true);
  EXPECT_EQ(byHash[theirs]["away"], true);
  EXPECT_FALSE(byHash[shared].contains("away"));
  EXPECT_EQ(byHash[theirs]["subject"], "not pulled");
}

TEST_F(FilesTest, RowAt) {
  spit(root + "/a.txt", "12345");
  spit(root + "/sub/b.md", "x");
  DiskStore s = store();
  auto a = rowAt(s, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 5);
  // The row's id ends in the file's size, so a change of length alone is enough to change the id.
  EXPECT_EQ(a->id.substr(a->id.size() - 2), "-5");
  auto b = rowAt(s, "sub/b.md");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "b.md");
  auto sub = rowAt(s, "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->dir);
  // A missing name, a missing parent folder and a name in the wrong case all give an empty result.
  EXPECT_FALSE(rowAt(s, "sub/none"));
  EXPECT_FALSE(rowAt(s, "none/b.md"));
  EXPECT_FALSE(rowAt(s, "A.TXT"));
}

TEST_F(FilesTest, DomainPathTable) {
  spit(root + "/docs/index.html", "docs index");
  spit(root + "/guide.html", "guide");
  spit(root + "/index.html", "home");
  spit(root + "/a.txt", "a");
  DiskStore s = store();
  // domainPath sees the store only through this question, so it picks a path by trying candidates
  // and reads no file.
  auto isFile = [&](const std::string& p) { return s.isFile(p); };
  struct Case {
    const char* path;
    // Empty when no candidate is a file. A path that names a file is taken as it is, "docs" falls
    // to its index page with or without the slash, and "guide" to guide.html.
    std::optional<std::string> want;
  } cases[] = {
      {"a.txt", "a.txt"}, {"docs", "docs/index.html"}, {"docs/", "docs/index.html"},           {"guide", "guide.html"},
      {"", "index.html"}, {"none", std::nullopt},      {"docs/index.html", "docs/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(domainPath(c.path, isFile), c.want) << c.path;
}

TEST_F(FilesTest, FoldersServeTheirIndexPage) {
  spit(root + "/docs/index.html", "<p>docs</p>");
  spit(root + "/index.html", "<p>home</p>");
  spit(root + "/guide.html", "<p>guide</p>");
  spit(root + "/manual/x.txt", "x");  // a folder without an index

  struct Case {
    const char* path;
    // "folder" stands for a slash at the end of the request. The same page must come back with and
    // without it, and for both ways of reading.
    bool folder, json;
    std::string body;
  } cases[] = {
      {"docs", true, false, "<p>docs</p>"},    {"docs", true, true, "<p>docs</p>"},
      {"docs", false, false, "<p>docs</p>"},   {"docs", false, true, "<p>docs</p>"},
      {"", true, false, "<p>home</p>"},        {"", false, false, "<p>home</p>"},
      {"guide", false, false, "<p>guide</p>"}, {"guide", false, true, "<p>guide</p>"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path, c.folder, c.json ? json : std::map<std::string, std::string>{});
    std::string what = std::string(c.path) + (c.folder ? "/" : "") + (c.json ? " as JSON" : "");
    EXPECT_EQ(w.code, 200) << what;
    EXPECT_EQ(w.body, c.body) << what;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8") << what;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache") << what;
    // A plain request is tagged by the stamp instead, which depends on more than the bytes, so
    // only the JSON answer can be compared with a blob id.
    if (c.json) {
      EXPECT_EQ(w.headers.get("ETag"), tagOf(blobID(c.body))) << what;
    }
  }
  // docs.html serves docs when docs has no index page.
  fs::remove(root + "/docs/index.html");
  spit(root + "/docs.html", "<p>docs page</p>");
  EXPECT_EQ(get("docs", false).body, "<p>docs page</p>");
  EXPECT_EQ(get("docs", false, json).body, "<p>docs page</p>");
  // A folder with no index at all is not found.
  EXPECT_EQ(get("manual", true, json).code, 404);
}

TEST_F(FilesTest, BrowserRoadServesTheStampTag) {
  spit(root + "/a.txt", "hello there");
  std::string stamp = stampOf("a.txt");
  auto w = get("a.txt", false);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "hello there");
  EXPECT_EQ(w.headers.get("ETag"), tagOf(stamp));
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("Content-Length"), "11");
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w.headers.has("Content-Encoding"));
  EXPECT_FALSE(w.headers.has("Last-Modified"));

  // A 304 repeats the tag but sends no body and no type, because the client keeps the ones it has.
  auto again = get("a.txt", false, {{"If-None-Match", tagOf(stamp)}});
  EXPECT_EQ(again.code, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.headers.get("ETag"), tagOf(stamp));
  EXPECT_FALSE(again.headers.has("Content-Type"));

  // If-Range carries the current tag, so the range is honoured instead of the whole file being
  // sent. Of the 11 bytes, those from offset 6 on are "there".
  auto part = get("a.txt", false, {{"Range", "bytes=6-"}, {"If-Range", tagOf(stamp)}});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "there");

  auto head = get("a.txt", false, {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length a GET would have, though its own body is empty.
  EXPECT_EQ(head.headers.get("Content-Length"), "11");

  // A new stamp after a change: the old tag no longer matches.
  spit(root + "/a.txt", "hello again, longer");
  // The file grew from 11 to 19 bytes. The stamp ends in the size, so it differs even if both
  // writes got the same time.
  EXPECT_EQ(get("a.txt", false, {{"If-None-Match", tagOf(stamp)}}).code, 200);
}

TEST_F(FilesTest, JSONRoadServesTheBlobTag) {
  spit(root + "/a.txt", "hello there");
  auto w = get("a.txt", false, json);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "hello there");
  // The tag depends on nothing but the bytes, so a client can work it out from its own copy with
  // git's blob hash.
  EXPECT_EQ(w.headers.get("ETag"), tagOf(blobID("hello there")));
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Content-Encoding"), "identity");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("Content-Length"), "11");

  auto again = get("a.txt", false, {{"Accept", "application/json"}, {"If-None-Match", tagOf(blobID("hello there"))}});
  EXPECT_EQ(again.code, 304);
  EXPECT_FALSE(again.headers.has("Content-Encoding"));
}

// What follows the @ decides the answer. A commit or the present stamp names fixed bytes and may
// be cached for good; "head" can move on and must be asked about again; any other word falls back
// to the file as it is now.
TEST_F(FilesTest, VersionsOfAFile) {
  spit(root + "/a.txt", "at the commit\n");
  std::string commit = commitAll("first");
  spit(root + "/a.txt", "present bytes, longer now\n");

  for (bool asJSON : {false, true}) {
    auto hdrs = asJSON ? json : std::map<std::string, std::string>{};
    auto at = get("a.txt@" + commit, false, hdrs);
    EXPECT_EQ(at.code, 200);
    EXPECT_EQ(at.body, "at the commit\n");
    EXPECT_EQ(at.headers.get("ETag"), tagOf(commit));
    EXPECT_EQ(at.headers.get("Cache-Control"), kImmutable);
    EXPECT_EQ(at.headers.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed: the suffix hides .txt
    EXPECT_FALSE(at.headers.has("Content-Encoding"));
    EXPECT_EQ(get("a.txt@" + commit, false, {{"If-None-Match", tagOf(commit)}}).code, 304);

    auto head = get("a.txt@head", false, hdrs);
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.body, "at the commit\n");
    // "head" is tagged by content and not by the commit, so a new commit that leaves the file
    // alone keeps the tag valid.
    EXPECT_EQ(head.headers.get("ETag"), tagOf(blobID("at the commit\n")));
    EXPECT_EQ(head.headers.get("Cache-Control"), "no-cache");
  }

  // A commit that does not hold the file: nothing.
  spit(root + "/b.txt", "b");
  // The file is in the folder now, but a commit is taken at its word: the present bytes don't
  // stand in for it, as they do for an unknown ref.
  EXPECT_EQ(get("b.txt@" + commit, false, json).code, 404);

  std::string present = stampOf("a.txt");
  auto now = get("a.txt@" + present, false, json);
  EXPECT_EQ(now.code, 200);
  EXPECT_EQ(now.body, "present bytes, longer now\n");
  EXPECT_EQ(now.headers.get("ETag"), tagOf(present));
  EXPECT_EQ(now.headers.get("Cache-Control"), kImmutable);

  spit(root + "/a.txt", "changed again\n");
  // Without a new stamp the checks below would only repeat the ones above.
  ASSERT_NE(stampOf("a.txt"), present);
  // The bytes this stamp once named can't be had any more, so the present ones are sent. They must
  // not be marked immutable, or a cache would keep them for good under a name that meant others.
  auto old = get("a.txt@" + present, false, json);
  EXPECT_EQ(old.code, 200);
  EXPECT_EQ(old.body, "changed again\n");
  EXPECT_EQ(old.headers.get("ETag"), tagOf(blobID("changed again\n")));
  EXPECT_EQ(old.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(old.headers.get("Content-Encoding"), "identity");

  // Any other ref serves the present bytes too, when the file is there.
  EXPECT_EQ(get("a.txt@whatever", false, json).body, "changed again\n");
  EXPECT_EQ(get("none.txt@whatever", false, json).code, 404);
}

// A large file at a commit, streamed from git: the whole, one range, and ranges that go back.
TEST_F(FilesTest, ALargeFileAtACommitIsAnsweredWhole) {
  std::string big(3 << 20, '\0');
  // The second term shifts the pattern every 509 bytes. With i * 13 alone it would repeat every
  // 256, and a block read from the wrong offset could pass unseen.
  for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 13 + i / 509) & 0xff);
  spit(root + "/big.bin", big);
  std::string commit = commitAll("big");
  // The folder no longer holds the large file, so its bytes can come only from the commit.
  spit(root + "/big.bin", "replaced\n");
  std::string name = "big.bin@" + commit;

  auto whole = get(name, false);
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(whole.headers.get("ETag"), tagOf(commit));
  EXPECT_EQ(whole.headers.get("Cache-Control"), kImmutable);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big) << "the bytes differ";

  // Both ends of a range are included, so this asks for 100 bytes.
  auto one = get(name, false, {{"Range", "bytes=2000000-2000099"}});
  EXPECT_EQ(one.code, 206);
  EXPECT_EQ(one.headers.get("Content-Range"), "bytes 2000000-2000099/" + std::to_string(big.size()));
  EXPECT_TRUE(one.body == big.substr(2000000, 100));

  // The second range lies before the first, which a stream read only forwards from git can't reach
  // without starting over.
  auto several = get(name, false, {{"Range", "bytes=3000000-3000009, 10-19"}});
  EXPECT_EQ(several.code, 206);
  // With several ranges the body is multipart, with boundaries and headers around each part, so
  // the parts are searched for and not compared with the whole.
  EXPECT_NE(several.body.find(big.substr(3000000, 10)), std::string::npos);
  EXPECT_NE(several.body.find(big.substr(10, 10)), std::string::npos);

  auto head = get(name, false, {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");

  // The answer never asks the store for the whole bytes.
  struct Whole : DiskStore {
    using DiskStore::DiskStore;
    std::vector<std::string> reads;
    // Notes each path and then reads as usual, so a handler that took this way would still answer
    // correctly and only the list would give it away.
    Result<std::string> read(const std::string& path) override {
      reads.push_back(path);
      return DiskStore::read(path);
    }
  };
  Whole st(root, id, "ann", PlaceLoc{"ann", "site"}, "own");
  Recorder w;
  Request r = testing::makeRequest("GET", "/k/ann/site/" + name);
  treeFile(w, r, st, name, false);
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(w.body == big);
  EXPECT_TRUE(st.reads.empty()) << ::testing::PrintToString(st.reads);
}

TEST_F(FilesTest, HistoryThroughTheReadRoad) {
  spit(root + "/a.txt", "x\n");
  std::string commit = commitAll("first");
  auto w = get("a.txt@log", false, json);
  EXPECT_EQ(w.code, 200);
  auto list = nlohmann::json::parse(w.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hash"], commit);
  // A history can grow, so it is served like any other bytes that change: tagged by its content
  // and asked about each time.
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("ETag"), tagOf(blobID(w.body)));
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The only commit changed only a.txt, so the history of the place and that of the file are the
  // same text.
  EXPECT_EQ(get("@log", false, json).body, w.body);
}

TEST_F(FilesTest, MissingPaths) {
  auto plain = get("nothing.txt", false);
  EXPECT_EQ(plain.code, 404);
  EXPECT_EQ(plain.body, "404 page not found\n");
  EXPECT_EQ(plain.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // From here on plain requests for missing paths get this page, at any depth and in folder form
  // too, but still with status 404. JSON requests keep the short text, so a program never gets a
  // page meant for people.
  spit(root + "/404.html", "<h1>not here</h1>");
  auto page = get("nothing.txt", false);
  EXPECT_EQ(page.code, 404);
  EXPECT_EQ(page.body, "<h1>not here</h1>");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("deep/nothing/", true).body, "<h1>not here</h1>");

  auto asJSON = get("nothing.txt", false, json);
  EXPECT_EQ(asJSON.code, 404);
  EXPECT_EQ(asJSON.body, "404 page not found\n");
  EXPECT_EQ(asJSON.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

// While it lives no descriptor can be opened: every open fails with EMFILE, a failure to read what may well be
// there, never a sign that it is not.
class NoDescriptors {
 public:
  NoDescriptors() {
    getrlimit(RLIMIT_NOFILE, &was_);
    rlimit none = was_;
    // Only the soft limit drops. An unprivileged process may raise it again up to the hard limit,
    // which is what lets the destructor put the old value back. Descriptors that are already open
    // keep working.
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoDescriptors() { setrlimit(RLIMIT_NOFILE, &was_); }

 private:
  rlimit was_{};
};

TEST_F(FilesTest, AReadThatFailsIsAServerErrorNotAMissingFile) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers look at memory through a pipe of their own, which a process without descriptors can't make.
  GTEST_SKIP() << "runs in the plain build";
#endif
  spit(root + "/a.txt", "hello");
  spit(root + "/404.html", "<h1>not here</h1>");
  for (bool asJSON : {false, true}) {
    // Declared outside the block so that the answer outlives the limit and is checked once files
    // can be opened again.
    Recorder w;
    {
      // The block holds the request and nothing else. The destructor must run before the second
      // get(), which would otherwise fail the same way.
      NoDescriptors none;
      w = get("a.txt", false, asJSON ? json : std::map<std::string, std::string>{});
    }
    std::string what = asJSON ? "as JSON" : "plain";
    EXPECT_EQ(w.code, 500) << what;
    EXPECT_EQ(w.body, "server error\n") << what;
    // With descriptors to spare, the same file is there.
    auto again = get("a.txt", false, asJSON ? json : std::map<std::string, std::string>{});
    EXPECT_EQ(again.code, 200) << what;
    EXPECT_EQ(again.body, "hello") << what;
  }

  // A folder's listing likewise.
  auto list = [&] {
    Recorder w;
    Request r = testing::makeRequest("GET", "/k/ann/site/", "");
    r.header.set("Accept", "application/json");
    DiskStore s = store();
    treeFolder(w, r, s, "", {});
    return w;
  };
  Recorder failed;
  {
    // list() builds its own store and request inside the block, so the whole listing runs without
    // descriptors.
    NoDescriptors none;
    failed = list();
  }
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.body, "server error\n");
  auto listed = list();
  EXPECT_EQ(listed.code, 200);
  // The listing that failed before now names the file, so the 500 came from the limit and not from
  // the folder.
  EXPECT_NE(listed.body.find("\"a.txt\""), std::string::npos) << listed.body;
}

TEST_F(FilesTest, ServeBlobTagsTheBytes) {
  Recorder w;
  Request r = testing::makeRequest("GET", "/x");
  // The bytes are handed in directly and no store takes part: the name serves to pick the type,
  // and the tag and length come from the bytes.
  serveBlob(w, r, "data.json", "{\"a\":1}");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"a\":1}");
  EXPECT_EQ(w.headers.get("ETag"), tagOf(blobID("{\"a\":1}")));
  EXPECT_EQ(w.headers.get("Content-Encoding"), "identity");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Content-Length"), "7");
}

}  // namespace
}  // namespace torvane
