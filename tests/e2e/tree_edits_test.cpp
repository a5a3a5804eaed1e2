// A place changed over HTTP on the real program: files written, listed, moved, zipped and
// deleted, each change committed by the place's keeper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "e2e/served.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

class TreeOverHTTP : public testing::ServedSite {
 protected:
  void SetUp() override {
    Served::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("7d5e3f40-0000-4c3d-8e4f-0123456789ab"));
    start();
  }

  std::string changedIn(const std::string& commit) {
    return gitAt(site, {"show", "--name-status", "--format=", commit}).first;
  }
};

TEST_F(TreeOverHTTP, WriteListMoveZipDeleteEachCommitted) {
  std::string bytes;
  for (int i = 0; i < 3000; i++) bytes += char(i * 7);
  Answer put = fetch(port, "PUT", at("docs/a.bin"), "", bytes);
  ASSERT_EQ(put.status, 204) << put.body;
  std::string first = committedAfter("");
  EXPECT_EQ(changedIn(first), "A\tdocs/a.bin");

  Answer listed = fetch(port, "GET", at("docs/"), "Accept: application/json\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = nlohmann::json::parse(listed.body)["rows"];
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  EXPECT_EQ(rows[0]["name"], "a.bin");
  EXPECT_EQ(rows[0]["size"], 3000);

  Answer moved = fetch(port, "MOVE", at("docs/a.bin"), "Accept: application/json\r\n", "docs/b.bin");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(nlohmann::json::parse(moved.body)["name"], "b.bin");
  std::string second = committedAfter(first);
  std::string change = changedIn(second);
  EXPECT_NE(change.find("docs/a.bin"), std::string::npos) << change;
  EXPECT_NE(change.find("docs/b.bin"), std::string::npos) << change;

  Answer zip = fetch(port, "GET", at("?zip"));
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_FALSE(zip.has("content-length"));
  testing::spit(dir.path() + "/got.zip", zip.body);
  auto [unzipped, err] =
      testing::runProgram("/usr/bin/unzip", {"-q", dir.path() + "/got.zip", "-d", dir.path() + "/out"}, {}, dir.path());
  ASSERT_EQ(unzipped, 0) << err;
  EXPECT_EQ(testing::slurp(dir.path() + "/out/site/docs/b.bin"), bytes);

  Answer gone = fetch(port, "DELETE", at("docs/b.bin"));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(fs::exists(site + "/docs/b.bin"));
  std::string third = committedAfter(second);
  EXPECT_EQ(changedIn(third), "D\tdocs/b.bin");
  EXPECT_EQ(gitAt(site, {"log", "-1", "--format=%an"}).first, "ann");
}

TEST_F(TreeOverHTTP, NamesAndPathsTooLongForTheDiskAreBadPaths) {
  EXPECT_EQ(fetch(port, "PUT", at(std::string(255, 'n')), "", "fits").status, 204);
  Answer name = fetch(port, "PUT", at(std::string(256, 'n')), "", "too long");
  EXPECT_EQ(name.status, 400);
  EXPECT_EQ(name.body, "bad path\n");
  std::string deep;
  for (int i = 0; i < 20; i++) deep += std::string(250, 'd') + "/";
  Answer path = fetch(port, "PUT", at(deep + "x.txt"), "", "too deep");
  EXPECT_EQ(path.status, 400);
  EXPECT_EQ(path.body, "bad path\n");
}

// A name that is not UTF-8 could never be reached by the text a listing shows for it, so none is written.
TEST_F(TreeOverHTTP, WritesOfNamesThatAreNotUTF8AreBadPaths) {
  testing::spit(site + "/a.txt", "a");
  struct Case {
    const char* method;
    std::string path, body;
    const char* made;  // what the write would have made in the place
  } cases[] = {
      {"PUT", "bad%FF%FEutf8.txt", "x", "bad\xff\xfeutf8.txt"},
      {"PUT", "cut%C3", "x", "cut\xc3"},
      {"PUT", "overlong%C0%AF.txt", "x", "overlong\xc0\xaf.txt"},
      {"PUT", "surrogate%ED%A0%80.txt", "x", "surrogate\xed\xa0\x80.txt"},
      {"PUT", "in%FF/ok.txt", "x", "in\xff"},
      {"PUT", "folder%FE/", "", "folder\xfe"},
      {"PUT", "ok/folder%FE/", "", "ok"},
      {"MOVE", "a.txt", "moved\xff.txt", "moved\xff.txt"},
      {"MOVE", "a.txt", "into\xfe/a.txt", "into\xfe"},
  };
  for (const auto& c : cases) {
    Answer a = fetch(port, c.method, at(c.path), "", c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path;
    EXPECT_EQ(a.body, "bad path\n") << c.method << " " << c.path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(site + "/" + c.made))) << c.method << " " << c.path;
  }
  EXPECT_EQ(testing::slurp(site + "/a.txt"), "a");
  // Names in UTF-8 beyond ASCII are written as ever.
  EXPECT_EQ(fetch(port, "PUT", at("caf%C3%A9.txt"), "", "ok").status, 204);
  EXPECT_EQ(testing::slurp(site + "/caf\xc3\xa9.txt"), "ok");
}

// Names that are on disk already, written by other programs, are listed with a form that reaches them.
TEST_F(TreeOverHTTP, NamesOnDiskThatAreNotUTF8AreListedReadAndDeletedByTheirHref) {
  testing::spit(site + "/bad\xff\xfeutf8.txt", "odd bytes");
  testing::spit(site + "/d\xc3/x\xfe.txt", "deeper");
  testing::spit(site + "/plain.txt", "plain");
  auto rowsAt = [&](const std::string& folder) {
    Answer listed = fetch(port, "GET", at(folder), "Accept: application/json\r\n");
    EXPECT_EQ(listed.status, 200) << listed.body;
    auto answer = nlohmann::json::parse(listed.body);
    std::map<std::string, nlohmann::json> byName;
    for (auto& row : answer["rows"]) byName[row["name"].get<std::string>()] = row;
    return byName;
  };
  auto root = rowsAt("");
  struct Case {
    std::string shown, href, bytes;  // bytes empty: a folder
  } cases[] = {
      {"bad\ufffd\ufffdutf8.txt", "bad%FF%FEutf8.txt", "odd bytes"},
      {"d\ufffd", "d%C3", ""},
  };
  ASSERT_EQ(root.count("plain.txt"), 1u);
  EXPECT_FALSE(root["plain.txt"].contains("href")) << root["plain.txt"];
  for (const auto& c : cases) {
    ASSERT_EQ(root.count(c.shown), 1u) << c.shown;
    ASSERT_TRUE(root[c.shown].contains("href")) << root[c.shown];
    EXPECT_EQ(root[c.shown]["href"], c.href);
    Answer read = fetch(port, "GET", at(root[c.shown]["href"].get<std::string>() + (c.bytes.empty() ? "/" : "")),
                        c.bytes.empty() ? "Accept: application/json\r\n" : "");
    EXPECT_EQ(read.status, 200) << c.href << ": " << read.body;
    if (!c.bytes.empty()) {
      EXPECT_EQ(read.body, c.bytes);
    }
  }
  // A folder's card shows the file inside by its reachable form too.
  auto cover = root["d\ufffd"]["cover"];
  ASSERT_EQ(cover.size(), 1u) << root["d\ufffd"];
  EXPECT_EQ(cover[0]["href"], "x%FE.txt") << cover;

  auto inner = rowsAt("d%C3/");
  ASSERT_EQ(inner.count("x\ufffd.txt"), 1u);
  std::string file = "d%C3/" + inner["x\ufffd.txt"]["href"].get<std::string>();
  EXPECT_EQ(file, "d%C3/x%FE.txt");
  EXPECT_EQ(fetch(port, "GET", at(file)).body, "deeper");
  // The shown text reaches nothing.
  EXPECT_EQ(fetch(port, "GET", at("bad%EF%BF%BD%EF%BF%BDutf8.txt")).status, 404);

  Answer gone = fetch(port, "DELETE", at(file));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(fs::exists(site + "/d\xc3/x\xfe.txt"));
  // Moved to a name in UTF-8, the file can be reached by its shown name again.
  Answer moved = fetch(port, "MOVE", at("bad%FF%FEutf8.txt"), "", "good.txt");
  EXPECT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(testing::slurp(site + "/good.txt"), "odd bytes");
  EXPECT_FALSE(fs::exists(site + "/bad\xff\xfeutf8.txt"));
}

// A folder that is a link: one leading out of the place (or round a loop) is no path of the place's for a write,
// as it is none for a read; one leading inside works like the folder it names.
TEST_F(TreeOverHTTP, WritesThroughLinkedFoldersAreRefusedAsPathsThatLeaveTheirFolder) {
  std::string outside = dir.path() + "/outside";
  testing::spit(outside + "/o.txt", "outside");
  testing::spit(site + "/real/r.txt", "inside");
  fs::create_symlink(outside, site + "/out");
  fs::create_symlink("../../../outside", site + "/outrel");
  fs::create_symlink(site + "/real", site + "/inabs");  // absolute: refused even though it points inside
  fs::create_symlink("loop", site + "/loop");
  fs::create_symlink("real", site + "/in");
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    const char* words;
  };
  std::vector<Case> cases;
  for (std::string link : {"out", "outrel", "inabs", "loop"}) {
    cases.push_back({"PUT", link + "/n.txt", "x", 404, "no such path\n"});
    cases.push_back({"PUT", link + "/o.txt", "x", 404, "no such path\n"});
    cases.push_back({"PUT", link + "/made/", "", 404, "no such path\n"});
    cases.push_back({"PUT", link + "/deep/er/n.txt", "x", 404, "no such path\n"});
    cases.push_back({"DELETE", link + "/o.txt", "", 404, "no such path\n"});
    cases.push_back({"DELETE", link + "/r.txt", "", 404, "no such path\n"});
    cases.push_back({"MOVE", link + "/o.txt", "taken.txt", 409, "could not move\n"});
    cases.push_back({"MOVE", "real/r.txt", link + "/r.txt", 409, "could not move\n"});
  }
  for (const auto& c : cases) {
    Answer a = fetch(port, c.method, at(c.path), "", c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.words) << c.method << " " << c.path;
  }
  // Nothing outside was touched, nothing inside moved.
  std::vector<std::string> there;
  for (const auto& e : fs::recursive_directory_iterator(outside)) there.push_back(e.path().filename());
  EXPECT_EQ(there, std::vector<std::string>{"o.txt"});
  EXPECT_EQ(testing::slurp(outside + "/o.txt"), "outside");
  EXPECT_EQ(testing::slurp(site + "/real/r.txt"), "inside");
  EXPECT_FALSE(fs::exists(site + "/taken.txt"));

  // Through the link that stays inside, every edit lands in the folder it names.
  EXPECT_EQ(fetch(port, "PUT", at("in/n.txt"), "", "new").status, 204);
  EXPECT_EQ(testing::slurp(site + "/real/n.txt"), "new");
  EXPECT_EQ(fetch(port, "PUT", at("in/made/"), "", "").status, 204);
  EXPECT_TRUE(fs::is_directory(site + "/real/made"));
  EXPECT_EQ(fetch(port, "MOVE", at("in/n.txt"), "", "in/m.txt").status, 204);
  EXPECT_EQ(testing::slurp(site + "/real/m.txt"), "new");
  EXPECT_EQ(fetch(port, "DELETE", at("in/r.txt")).status, 204);
  EXPECT_FALSE(fs::exists(site + "/real/r.txt"));
  EXPECT_TRUE(fs::is_symlink(site + "/in"));
}

}  // namespace
}  // namespace torvane
