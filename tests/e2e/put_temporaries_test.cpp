// The temporaries of atomic puts on the real program: what a killed put left is gone at the next start, and no
// client ever lists, reads, zips, writes or moves onto one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "e2e/served.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

class PutTemporaries : public testing::ServedSite {
 protected:
  void SetUp() override {
    Served::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("8e6f4a51-0000-4d4e-9f5a-0123456789ab"));
    testing::spit(site + "/a.txt", "a person's words\n");
    testing::spit(site + "/docs/b.txt", "more words\n");
  }
};

TEST_F(PutTemporaries, WhatAKilledPutLeftIsGoneAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A big put, cut off by the kill halfway through its body.
  testing::Conn put(port);
  ASSERT_TRUE(put.send("PUT " + at("docs/big.bin") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n"));
  ASSERT_TRUE(put.send(std::string(4 << 20, 'x')));
  ASSERT_TRUE(testing::eventually([&] { return !testing::putTemporaries(site).empty(); }))
      << "no temporary while writing";
  program->kill();
  put.close();
  ASSERT_FALSE(testing::putTemporaries(site).empty());
  // Others a killed process left, young ones included: in a folder, the root and the backstage.
  testing::spit(site + "/.zull-put-12345678", "cut off\n");
  testing::spit(site + "/docs/deep/.zull-put-0a1b2c3d", "cut off\n");
  testing::spit(site + "/.git/backstage/.zull-put-89abcdef", "cut off\n");

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(testing::putTemporaries(dir.path() + "/repos"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(site + "/docs/big.bin"));
  EXPECT_EQ(testing::slurp(site + "/a.txt"), "a person's words\n");
  EXPECT_TRUE(fs::is_directory(site + "/docs/deep")) << "only the temporary goes";
  Answer fresh = fetch(port, "PUT", at("docs/big.bin"), "", "whole\n");
  EXPECT_EQ(fresh.status, 204) << fresh.body;
  EXPECT_EQ(testing::slurp(site + "/docs/big.bin"), "whole\n");
}

TEST_F(PutTemporaries, NoClientListsReadsZipsWritesOrMovesOntoOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Temporaries of puts under way, as this process would have them.
  const std::string top = ".zull-put-0a1b2c3d", inDocs = ".zull-put-89abcdef", staged = ".zull-put-00000000";
  testing::spit(site + "/" + top, "half of a file\n");
  testing::spit(site + "/docs/" + inDocs, "half of another\n");
  testing::spit(site + "/.git/backstage/" + staged, "half of a backstage file\n");

  for (std::string folder : {"", "docs/"}) {
    Answer listed = fetch(port, "GET", at(folder), "Accept: application/json\r\n");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.body.find("zull-put"), std::string::npos) << folder << ": " << listed.body;
    EXPECT_NE(listed.body.find(folder.empty() ? "a.txt" : "b.txt"), std::string::npos) << listed.body;
  }
  Answer zip = fetch(port, "GET", at("?zip"));
  ASSERT_EQ(zip.status, 200);
  EXPECT_NE(zip.body.find("site/docs/b.txt"), std::string::npos);
  EXPECT_EQ(zip.body.find("zull-put"), std::string::npos);

  // Each asks what the same request about git's own folder gets: the name is the system's alike.
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "NAME", ""},
      {"HEAD", "NAME", ""},
      {"GET", "docs/NAME", ""},
      {"PUT", "NAME", "overwritten\n"},
      {"PUT", "docs/NAME", "overwritten\n"},
      {"PUT", "docs/NAME/", ""},
      {"PUT", "new/NAME/c.txt", "new\n"},
      {"MOVE", "a.txt", "NAME"},
      {"MOVE", "a.txt", "docs/NAME"},
      {"MOVE", "NAME", "c.txt"},
      {"DELETE", "NAME", ""},
      {"DELETE", "docs/NAME", ""},
  };
  auto named = [](std::string text, const std::string& name) {
    for (size_t i; (i = text.find("NAME")) != std::string::npos;) text.replace(i, 4, name);
    return text;
  };
  for (const auto& c : cases) {
    for (const auto& name : {top, staged}) {
      std::string path = named(c.path, name);
      if (path.rfind("docs/", 0) == 0 && name == top) path = named(c.path, inDocs);
      Answer got = fetch(port, c.method, at(path), "", named(c.body, name));
      Answer git = fetch(port, c.method, at(named(c.path, ".git")), "", named(c.body, ".git"));
      std::string what = c.method + " " + path + " " + named(c.body, name);
      EXPECT_GE(got.status, 400) << what;
      EXPECT_EQ(got.status, git.status) << what << ": " << got.body;
      EXPECT_EQ(got.body, git.body) << what;
    }
  }
  EXPECT_EQ(testing::slurp(site + "/" + top), "half of a file\n");
  EXPECT_EQ(testing::slurp(site + "/docs/" + inDocs), "half of another\n");
  EXPECT_EQ(testing::slurp(site + "/.git/backstage/" + staged), "half of a backstage file\n");
  EXPECT_EQ(testing::slurp(site + "/a.txt"), "a person's words\n");
  EXPECT_FALSE(fs::exists(site + "/" + staged));
  EXPECT_FALSE(fs::exists(site + "/docs/" + top));
  EXPECT_FALSE(fs::exists(site + "/new"));
}

}  // namespace
}  // namespace torvane
