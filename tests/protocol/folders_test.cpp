/*
 * Runs the folder, row and node answers against a small place on disk and compares what a
 * testing::Recorder caught: status, headers and body. The fixture gives its files one fixed time,
 * so stamp() can spell the expected ids, and rootRows() holds the root listing that two tests
 * share. Tests that need rows or an order the disk would not give build a testing::MapStore
 * instead. Bodies are compared as text where the exact bytes matter and parsed as JSON where only
 * some fields do.
 */
#include "protocol/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "accounts/account_store.h"
#include "base/json/json.h"
#include "base/text/hashes.h"
#include "fakes/scoped_env.h"
#include "places/disk_store.h"
#include "places/place_fixture.h"
#include "protocol/map_store.h"
#include "support/files.h"
#include "support/recorder.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::spit;

const char* kSiteID = "0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e01";

// Every file of the tree stamped 1700000000 s after the epoch, so its id is 17979cfe362a0000 and its size.
void fixTimes(const std::string& root) {
  // The first entry is the access time and the second the modification time; both are set. In
  // nanoseconds that is 1700000000000000000, which is 17979cfe362a0000 in hex.
  timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Disabling the recursion keeps the walk out of the repository, and the continue leaves .git
    // itself unstamped too.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    utimensat(AT_FDCWD, it->path().c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
}

// The size goes in as hex, after the fixed time: stamp(12) gives 17979cfe362a0000-c. The longest
// result, 16 digits, a dash and 8 digits, fits the buffer.
std::string stamp(int size) {
  char buf[40];
  snprintf(buf, sizeof buf, "17979cfe362a0000-%x", size);
  return buf;
}

// The Accept header is what asks for JSON: answerRow gives 204 without it, and treeAnswer leaves a
// folder to the file answer.
Request jsonGet(const std::string& target) {
  Request r = testing::makeRequest("GET", target);
  r.header.set("Accept", "application/json");
  return r;
}

class FolderTest : public testing::PlaceFixture {
 protected:
  // The place has to exist before its folder can be filled, and fixTimes has to come last: a file
  // written after it would carry the current time and no longer match stamp(). The byte counts
  // here (12, 3, 4, 6, 8 and 1) return as sizes in the expected rows, so changing a content means
  // changing those as well.
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "site", kSiteID);
    root = placeDir("ann", "site");
    spit(root + "/index.html", "<h1>Hi</h1>\n");
    // Only the opening bytes of a picture, which is enough for a listing but cannot be decoded;
    // NodeReads relies on that for its crop case.
    spit(root + "/pics/a.jpg", "\xff\xd8\xff");
    spit(root + "/pics/b.png", "\x89PNG");
    spit(root + "/abc.js", "view()");
    spit(root + "/notes.md", "# Notes\n");
    spit(root + "/tool.abc", "t");
    fixTimes(root);
  }
  DiskStore store() { return storeAt("ann", "site", kSiteID, "ann"); }
  std::string root;

  // The root's rows as the folder answer sends them.
  std::string rootRows() const {
    // The order is part of the check: index.html first, then the folder, then the other files by
    // name. The folder row has no id but a cover with its two files. The row of tool.abc carries a
    // view naming abc.js, the script called after its extension; that view has size 0, while its
    // id still ends in the real size, 6.
    return R"([{"name":"index.html","dir":false,"size":12,"id":")" + stamp(12) +
           R"("},{"name":"pics","dir":true,"size":0,"cover":[{"name":"a.jpg","dir":false,"size":3,"id":")" + stamp(3) +
           R"("},{"name":"b.png","dir":false,"size":4,"id":")" + stamp(4) +
           R"("}]},{"name":"abc.js","dir":false,"size":6,"id":")" + stamp(6) +
           R"("},{"name":"notes.md","dir":false,"size":8,"id":")" + stamp(8) +
           R"("},{"name":"tool.abc","dir":false,"size":1,"id":")" + stamp(1) +
           R"(","view":{"name":"abc.js","dir":false,"size":0,"id":")" + stamp(6) + R"("}}])";
  }
};

TEST_F(FolderTest, ThePlaceRootByteForByte) {
  DiskStore s = store();
  Request r = jsonGet("/./" + std::string(kSiteID) + "/");
  testing::Recorder w;
  HereRow bob{"a1b2c3d4e5f6", "bob", {}};
  bob.here.at = "notes.md";
  treeFolder(w, r, s, "", {bob});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            R"({"key":"ann/site@main","owner":"ann","name":"site","id":")" + std::string(kSiteID) +
                R"(","role":"own","branch":"main","branches":[{"name":"main","key":"ann/site@main","dir":false,)"
                R"("size":0,"cover":[{"name":"index.html","dir":false,"size":12,"id":")" +
                stamp(12) +
                R"(","text":"\u003ch1\u003eHi\u003c/h1\u003e\n"}]}],"members":1,)"
                R"("mail":"site.ann@localhost","here":[{"id":"a1b2c3d4e5f6","who":"bob","at":"notes.md"}],)"
                R"("rows":)" +
                rootRows() + "}\n");
}

TEST_F(FolderTest, ASubfolderHasNoSelf) {
  DiskStore s = store();
  Request r = jsonGet("/x/");
  testing::Recorder w;
  // Somebody is passed as present here too, yet the answer holds nothing but rows: the presence
  // list, like the owner, role and branches, belongs to the root's answer.
  treeFolder(w, r, s, "pics", {HereRow{"a1b2c3d4e5f6", "bob", {}}});
  EXPECT_EQ(w.body, R"({"rows":[{"name":"a.jpg","dir":false,"size":3,"id":")" + stamp(3) +
                        R"("},{"name":"b.png","dir":false,"size":4,"id":")" + stamp(4) + "\"}]}\n");
}

TEST_F(FolderTest, TheZullFolderAlwaysShowsHere) {
  DiskStore s = store();
  Request r = jsonGet("/x/");
  testing::Recorder w;
  // SetUp writes no .zull folder, and still the answer is a listing with one row. That row has no
  // id, as no file stands behind it.
  treeFolder(w, r, s, ".zull", {});
  EXPECT_EQ(w.body, "{\"rows\":[{\"name\":\"here\",\"dir\":false,\"size\":0}]}\n");

  // Once, even when the folder lists one.
  testing::MapStore m;
  // The listed row is a folder while the row that gets added is not, so dir being true below
  // proves that the store's own row was kept rather than replaced.
  m.dir(".zull", "here");
  m.file(".zull", "other", "x");
  testing::Recorder w2;
  treeFolder(w2, r, m, ".zull", {});
  auto rows = nlohmann::json::parse(w2.body)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "here");
  EXPECT_EQ(rows[0]["dir"], true);
}

TEST_F(FolderTest, WhatCannotBeListed) {
  DiskStore s = store();
  Request r = jsonGet("/x/");
  testing::Recorder missing;
  treeFolder(missing, r, s, "nowhere", {});
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A path into a document lists its nodes; a node that is not there is no such path.
  testing::Recorder doc;
  // The size is 11 and not the file's 12 because the newline after the heading is outside the
  // node. The id is a hash of the node's source, tags included, while text holds only what stands
  // between them.
  treeFolder(doc, r, s, "index.html", {});
  EXPECT_EQ(doc.code, 200);
  EXPECT_EQ(doc.body, R"({"rows":[{"name":"h1[0]","dir":false,"size":11,"id":")" + shortHash("<h1>Hi</h1>", 8) +
                          R"(","text":"Hi"}]})" + "\n");
  testing::Recorder leaf;
  // A node that exists but has no child nodes gives an empty listing, not a 404.
  treeFolder(leaf, r, s, "index.html/h1[0]", {});
  EXPECT_EQ(leaf.body, "{\"rows\":[]}\n");
  testing::Recorder node;
  treeFolder(node, r, s, "index.html/p[0]", {});
  EXPECT_EQ(node.code, 404);
  EXPECT_EQ(node.body, "no such path\n");
}

TEST_F(FolderTest, PlacesAndAccountsOpenInTheReadersKey) {
  testing::MapStore m;
  // Each row has to be filled in before the next dir() or file() call: the reference points into
  // the folder's vector, and a further push_back may move the rows and leave it dangling.
  Row& account = m.dir("", "bob");
  account.key = "bob";
  Row& known = m.dir("", "site");
  known.key = "ann/site";
  known.id = kSiteID;
  Row& unknown = m.dir("", "lost");
  unknown.key = "ann/lost";
  unknown.id = "not-in-the-index";
  // This row has an id the index knows, just like site, but it already has a url, and that one
  // must survive.
  Row& opened = m.dir("", "given");
  opened.key = "ann/given";
  opened.id = kSiteID;
  opened.url = "/elsewhere";
  m.file("", "plain.md", "p");

  Request r = jsonGet("/x/");
  r.pathValues["key"] = "K.sig";
  testing::Recorder w;
  treeFolder(w, r, m, "", {});
  std::map<std::string, std::string> urls;
  auto answer = nlohmann::json::parse(w.body);
  for (const auto& row : answer["rows"])
    urls[row["name"].get<std::string>()] = row.contains("url") ? row["url"].get<std::string>() : "";
  // A key without a slash is an account and opens under its name with an @; a place opens under
  // its id, not under owner and name. The lost row gets no url because its id leads nowhere.
  EXPECT_EQ(urls["bob"], "/K.sig/@bob");
  EXPECT_EQ(urls["site"], "/K.sig/" + std::string(kSiteID));
  EXPECT_EQ(urls["lost"], "");
  EXPECT_EQ(urls["given"], "/elsewhere");
  EXPECT_EQ(urls["plain.md"], "");

  // Without a key path value nothing is filled in.
  Request bare = jsonGet("/x/");
  testing::Recorder w2;
  treeFolder(w2, bare, m, "", {});
  // The search is for the key's prefix and not for any url, since the given row still brings its
  // own.
  EXPECT_EQ(w2.body.find("\"url\":\"/K"), std::string::npos);
}

// The account's only row is the place made in SetUp. Its url is built from the id as in the test
// above, and the mail address is the account's own, without the place name in front that the place
// root shows.
TEST_F(FolderTest, AnAccountRootCarriesItsMailbox) {
  AccountStore s("ann", "ann");
  Request r = jsonGet("/x/");
  r.pathValues["key"] = "K.sig";
  testing::Recorder w;
  treeFolder(w, r, s, "", {});
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["mail"], "ann@localhost");
  EXPECT_EQ(j["account"], true);
  ASSERT_EQ(j["rows"].size(), 1u);
  EXPECT_EQ(j["rows"][0]["url"], "/K.sig/" + std::string(kSiteID));
  // The place's cover read through the account: its index page.
  ASSERT_EQ(j["rows"][0]["cover"].size(), 1u);
  EXPECT_EQ(j["rows"][0]["cover"][0]["name"], "index.html");
}

TEST_F(FolderTest, TreeAnswerPicksItsBranch) {
  DiskStore s = store();
  // No browser program here: the print is refused once it is picked.
  testing::ScopedEnv env;
  env.set("TORVANE_BROWSER", root + "/no-such-browser");
  struct Case {
    std::string target;
    bool folder, json;
    bool answered;
    int code;
    std::string type;
  };
  // A zip request wins over pdf and needs neither a folder nor JSON, with or without an equals
  // sign after the name. Where answered is false the recorder must stay untouched, hence code 0
  // and no content type: the caller still has to write the answer.
  const std::vector<Case> cases = {
      {"/x/?zip=", false, false, true, 200, "application/zip"},
      {"/x/?zip", true, true, true, 200, "application/zip"},
      {"/x/?pdf&zip", true, true, true, 200, "application/zip"},
      {"/x/?pdf", true, true, true, 501, "text/plain; charset=utf-8"},
      {"/x/", true, true, true, 200, "application/json"},
      // A folder without JSON, or a plain file, is the file answer's.
      {"/x/", true, false, false, 0, ""},
      {"/x/notes.md", false, true, false, 0, ""},
  };
  for (const auto& c : cases) {
    Request r = c.json ? jsonGet(c.target) : testing::makeRequest("GET", c.target);
    testing::Recorder w;
    // The path is handed over separately, so the target matters here for its query alone.
    std::string path = c.target.find("notes.md") != std::string::npos ? "notes.md" : "pics";
    EXPECT_EQ(treeAnswer(w, r, s, path, c.folder, {}), c.answered) << c.target;
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.target;
  }
}

TEST_F(FolderTest, NodeReads) {
  DiskStore s = store();
  struct Case {
    std::string path;
    bool answered;
    int code;
    std::string body, location;
  };
  // False means the path names a plain file and nothing was written. The redirects are built from
  // the request's own path: /x/index.html/h1[1] loses its node step and becomes /x/index.html.
  const std::vector<Case> cases = {
      {"notes.md", false, 0, "", ""},
      {"pics/a.jpg", false, 0, "", ""},
      {"pics/x[1]", true, 404, "404 page not found\n", ""},
      {"index.html/h1[0]", true, 200, "<h1>Hi</h1>", ""},
      // No such node, but the first step names a top node: back to the file.
      {"index.html/h1[1]", true, 303, "", "/x/index.html"},
      {"index.html/p[0]", true, 404, "404 page not found\n", ""},
      // Bytes that are no picture give no crop: the file with the box as its fragment.
      {"pics/a.jpg/xywh[0,0,50,50]", true, 303, "", "/x/pics/a.jpg#xywh=percent:0,0,50,50"},
  };
  for (const auto& c : cases) {
    Request r = testing::makeRequest("GET", "/x/" + c.path);
    testing::Recorder w;
    EXPECT_EQ(treeRead(w, r, s, c.path), c.answered) << c.path;
    EXPECT_EQ(w.code, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.path;
    if (c.code == 200) {
      EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8") << c.path;
      // The tag is made from the node's bytes, not the file's, so an edit elsewhere in the file
      // leaves it as it is.
      EXPECT_EQ(w.headers.get("ETag"), "\"" + blobID(c.body) + "\"") << c.path;
    }
  }
}

// One row is sent as a bare object, without a rows array, and a file in a subfolder goes by its
// last name part. A missing file and a request that does not ask for JSON both give an empty 204
// instead of an error.
TEST_F(FolderTest, AnswerRow) {
  DiskStore s = store();
  Request json = jsonGet("/x/");
  testing::Recorder w;
  answerRow(w, json, s, "notes.md");
  EXPECT_EQ(w.body, R"({"name":"notes.md","dir":false,"size":8,"id":")" + stamp(8) + "\"}\n");
  testing::Recorder sub;
  answerRow(sub, json, s, "pics/b.png");
  EXPECT_EQ(sub.body, R"({"name":"b.png","dir":false,"size":4,"id":")" + stamp(4) + "\"}\n");

  testing::Recorder gone;
  answerRow(gone, json, s, "gone.md");
  EXPECT_EQ(gone.code, 204);
  EXPECT_EQ(gone.body, "");
  Request plain = testing::makeRequest("GET", "/x/");
  testing::Recorder noJSON;
  answerRow(noJSON, plain, s, "notes.md");
  EXPECT_EQ(noJSON.code, 204);
  EXPECT_EQ(noJSON.body, "");
}

// Five paths lead to two folders: both pictures share pics, notes.md lies in the root, whose key
// is the empty string, and the dot adds no further key. The paths themselves come back complete
// and in the order given, including the one whose folder is gone.
TEST_F(FolderTest, StirPayloadListsEachFolderOnce) {
  DiskStore s = store();
  std::vector<std::string> paths = {"pics/a.jpg", "notes.md", "gone/deeper/x.txt", ".", "pics/b.png"};
  auto payload = stirPayload(s, paths);
  EXPECT_EQ(toWire(payload["paths"]), R"(["pics/a.jpg","notes.md","gone/deeper/x.txt",".","pics/b.png"])");
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dirs", "paths"}));
  std::vector<std::string> folders;
  for (auto it = payload["dirs"].begin(); it != payload["dirs"].end(); ++it) folders.push_back(it.key());
  // Folders that no longer list are left out.
  EXPECT_EQ(folders, (std::vector<std::string>{"", "pics"}));
  EXPECT_EQ(toWire(payload["dirs"][""]), rootRows());
}

}  // namespace
}  // namespace torvane
