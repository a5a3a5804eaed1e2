#include "protocol/node_paths.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/map_store.h"

namespace torvane {
namespace {

TEST(NodeSteps, NodeStepsByTheGrammar) {
  struct Case {
    std::string step;
    bool ok;
    std::string name;
    size_t index;
  };
  const std::vector<Case> cases = {
      {"p[2]", true, "p", 2},
      {"P[0]", true, "p", 0},
      {"p[01]", true, "p", 1},
      {"li[+3]", true, "li", 3},
      {"a[b][4]", false, "", 0},
      {"p[-1]", false, "", 0},
      {"p[]", false, "", 0},
      {"[0]", false, "", 0},
      {"p[1", false, "", 0},
      {"p1]", false, "", 0},
      {"p[1.5]", false, "", 0},
      {"p[ 1]", false, "", 0},
      {"p[99999999999999999999999]", false, "", 0},
  };
  for (const auto& c : cases) {
    NodeStep s = nodeStep(c.step);
    EXPECT_EQ(s.ok, c.ok) << c.step;
    if (!c.ok) continue;
    EXPECT_EQ(s.name, c.name) << c.step;
    EXPECT_EQ(s.index, c.index) << c.step;
  }
  // INNER runs from the first "[" to the final "]".
  Step s = stepOf("a[b][4]");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.inner, "b][4");
}

TEST(NodeSteps, MeasureSteps) {
  struct Case {
    std::string step;
    bool ok;
    std::vector<double> numbers;
  };
  const std::vector<Case> cases = {
      {"t[5]", true, {5}},
      {"t[5,5]", true, {5, 5}},
      {"t[1.5,4]", true, {1.5, 4}},
      {"t[1e1]", true, {10}},
      {"t[5,4]", false, {}},
      {"t[1,2,3]", false, {}},
      {"t[-1]", false, {}},
      {"t[nan]", false, {}},
      {"t[]", false, {}},
      {"t[1,]", false, {}},
      {"T[1]", false, {}},
      {"xywh[10,20,30,40]", true, {10, 20, 30, 40}},
      {"xywh[10,10,0,5]", false, {}},
      {"xywh[10,10,5]", false, {}},
      {"xywh[0,0,50,50,1]", false, {}},
      {"box[0,0,1,1]", false, {}},
  };
  for (const auto& c : cases) {
    MeasureStep m = measureStep(c.step);
    EXPECT_EQ(m.ok, c.ok) << c.step;
    if (c.ok) {
      EXPECT_EQ(m.numbers, c.numbers) << c.step;
    }
  }
  // A segment can be both kinds.
  EXPECT_TRUE(measureStep("t[3]").ok);
  EXPECT_TRUE(nodeStep("t[3]").ok);
}

TEST(NodePaths, TheLongestFilePrefixIsTheFile) {
  std::set<std::string> files = {"notes.md", "a", "a/b"};
  auto isFile = [&](const std::string& p) { return files.count(p) > 0; };

  NodeSplit s = splitNodePath("/notes.md/p[2]/li[0]/", isFile);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.file, "notes.md");
  EXPECT_EQ(s.steps, (std::vector<std::string>{"p[2]", "li[0]"}));

  s = splitNodePath("a/b/c[1]", isFile);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.file, "a/b");
  EXPECT_EQ(s.steps, std::vector<std::string>{"c[1]"});

  s = splitNodePath("notes.md", isFile);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.steps.empty());

  EXPECT_FALSE(splitNodePath("dir/x[1]", isFile).ok);
  EXPECT_FALSE(splitNodePath("", isFile).ok);
  EXPECT_FALSE(splitNodePath("//", isFile).ok);
}

TEST(NodePaths, WhatIsANodeRead) {
  testing::MapStore s;
  s.file("", "notes.md", "# hi\n");
  s.file("d", "x[1]", "literal");
  s.dir("", "d");
  struct Case {
    std::string path;
    bool nodePath, found;
  };
  const std::vector<Case> cases = {
      {"notes.md/p[2]", true, true},
      {"notes.md/t[1]/xywh[0,0,5,5]", true, true},
      {"notes.md/p[2]/", true, true},
      // A file whose own name looks like a step is served as a file.
      {"d/x[1]", false, false},
      // No prefix is a file: a node path that finds nothing.
      {"dir/x[1]", true, false},
      // No "/" at all, or a last segment that is no step: an ordinary path.
      {"p[1]", false, false},
      {"notes.md", false, false},
      {"d/readme", false, false},
  };
  for (const auto& c : cases) {
    NodePath at = nodePathAt(s, c.path);
    EXPECT_EQ(at.nodePath, c.nodePath) << c.path;
    EXPECT_EQ(at.split.ok, c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(at.split.file, "notes.md") << c.path;
    }
  }
}

}  // namespace
}  // namespace torvane
