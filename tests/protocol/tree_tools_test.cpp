#include "protocol/tree_tools.h"

#include <gtest/gtest.h>

#include <set>

#include "accounts/tokens.h"
#include "protocol/map_store.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::MapStore;

struct BesideCase {
  std::string name, separator;
  std::set<std::string> taken;
  std::string want;
};

TEST(Beside, FreeNames) {
  const std::vector<BesideCase> cases = {
      {"free.txt", " ", {"other.txt"}, "free.txt"},
      {"notes.txt", " ", {"notes.txt"}, "notes 2.txt"},
      {"notes 2.txt", " ", {"notes 2.txt"}, "notes 3.txt"},
      {"a", " ", {"a", "a 2"}, "a 3"},
      {"a 5.txt", " ", {"a 5.txt"}, "a 6.txt"},
      {"a 5.txt", " ", {"a 5.txt", "a 6.txt", "a 7.txt"}, "a 8.txt"},
      // 1 is below 2, so it is part of the stem.
      {"x 1", " ", {"x 1"}, "x 1 2"},
      {"site", "-", {"site"}, "site-2"},
      {"site-9", "-", {"site-9"}, "site-10"},
      // The other separator's number is no count.
      {"site 4", "-", {"site 4"}, "site 4-2"},
      // All extension: nothing to keep after the count.
      {".env", " ", {".env"}, ".env 2"},
      {"archive.tar.gz", " ", {"archive.tar.gz"}, "archive.tar 2.gz"},
      // A separator at the very front counts for nothing.
      {" 7", " ", {" 7"}, " 7 2"},
      {"v 3x", " ", {"v 3x"}, "v 3x 2"},
  };
  for (const auto& c : cases) {
    auto taken = [&](const std::string& n) { return c.taken.count(n) > 0; };
    EXPECT_EQ(beside(c.name, c.separator, taken), c.want) << c.name;
  }
}

TEST(LandsAt, ClashesIgnoreCaseButNotTheMovedEntry) {
  MapStore s;
  s.file("", "Notes.txt", "a");
  s.file("d", "Notes.txt", "b");
  s.file("d", "notes 2.TXT", "c");
  s.dir("", "d");
  // A rename that only changes case lands where it was asked.
  EXPECT_EQ(landsAt(s, "Notes.txt", "notes.txt"), "notes.txt");
  // Anything else beside it; taken names are found without case too.
  EXPECT_EQ(landsAt(s, "other.txt", "notes.txt"), "notes 2.txt");
  EXPECT_EQ(landsAt(s, "Notes.txt", "d/NOTES.txt"), "d/NOTES 3.txt");
  EXPECT_EQ(landsAt(s, "d/Notes.txt", "d/notes.txt"), "d/notes.txt");
  EXPECT_EQ(landsAt(s, "x", "fresh.txt"), "fresh.txt");
  // A folder that can't be listed has no clash.
  EXPECT_EQ(landsAt(s, "x", "nowhere/notes.txt"), "nowhere/notes.txt");
}

TEST(LandsAt, APlaceClashTakesAHyphen) {
  MapStore s;
  Row& site = s.dir("", "site");
  site.key = "ann/site";
  Row& taken = s.dir("", "Site-2");
  taken.key = "ann/Site-2";
  EXPECT_EQ(landsAt(s, "", "site"), "site-3");
}

TEST(ReaderOf, NeedsAnAgentAndJoinsByNul) {
  setFileKey(std::string(32, 'k'));
  Request r = testing::makeRequest("GET", "/x");
  EXPECT_EQ(readerOf(r, "pid", "a.md"), "");

  r.header.set("Agent", "claude");
  EXPECT_EQ(readerOf(r, "pid", "a.md"), std::string("pid\0\0claude\0a.md", 16));

  // The key's holder stands between the place and the agent.
  std::string token = signedToken("key", {"ann", "w1", std::to_string(time(nullptr) + 3600)});
  r.pathValues["key"] = token;
  r.pathValues["scope"] = "pid";
  EXPECT_EQ(readerOf(r, "pid", "a.md"), std::string("pid\0ann\0claude\0a.md", 19));
  // A different agent is a different reader.
  r.header.set("Agent", "other");
  EXPECT_NE(readerOf(r, "pid", "a.md"), std::string("pid\0ann\0claude\0a.md", 19));
}

TEST(ReadMemo, TwoGenerations) {
  ReadMemo m;
  const size_t full = ReadMemo::kGeneration;
  ASSERT_EQ(full, 16384u);
  for (size_t i = 0; i < full; i++) m.put("old" + std::to_string(i), "b" + std::to_string(i));
  EXPECT_EQ(m.get("old0"), "b0");
  EXPECT_EQ(m.get("old16383"), "b16383");

  // The next key starts a new generation; the previous one is still read.
  m.put("new", "n");
  EXPECT_EQ(m.get("new"), "n");
  EXPECT_EQ(m.get("old0"), "b0");
  EXPECT_EQ(m.get("old16383"), "b16383");

  // A newer read wins over the previous generation's.
  m.put("old5", "fresh");
  EXPECT_EQ(m.get("old5"), "fresh");

  for (size_t i = 2; i < full; i++) m.put("mid" + std::to_string(i), "m");
  EXPECT_EQ(m.get("old0"), "b0");
  m.put("newest", "z");
  // Two generations back is gone; the one before is kept.
  EXPECT_FALSE(m.get("old0"));
  EXPECT_FALSE(m.get("old16383"));
  EXPECT_EQ(m.get("new"), "n");
  EXPECT_EQ(m.get("old5"), "fresh");
  EXPECT_EQ(m.get("newest"), "z");
  EXPECT_FALSE(m.get("never"));
}

TEST(ReadMemo, ProcessMemoKeepsWhatAReaderRead) {
  // The memory lives as long as the process: a reader of its own for every run of the test.
  static int run = 0;
  std::string reader = std::string("p\0h\0agent\0file.md", 17) + std::to_string(run++);
  EXPECT_FALSE(readBase(reader));
  readAt(reader, "abc123");
  EXPECT_EQ(readBase(reader), "abc123");
  readAt(reader, "def456");
  EXPECT_EQ(readBase(reader), "def456");
  // No reader key, nothing kept.
  readAt("", "x");
  EXPECT_FALSE(readBase(""));
}

}  // namespace
}  // namespace torvane
