/*
 * Checks paths that go on past a file's name into its content, such as notes.md/p[2] or
 * film.mp4/t[3,5]. splitNodePath and nodePathAt separate the file from the steps after it.
 * nodeStep reads a step as an element name with an index, and nodeWalk and nodeRows follow such
 * steps through a tree of DocNode and list what lies there. measureStep reads a step as a time or
 * a box; fragmentOf turns these into a URL fragment, which toFile puts on a redirect to the file.
 * measureRead chooses between that redirect and a picture cut out on the server.
 */
#include "protocol/node_paths.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/json.h"
#include "base/task/task.h"
#include "base/text/hashes.h"
#include "protocol/map_store.h"
#include "protocol/node_reads.h"
#include "support/pictures.h"
#include "support/recorder.h"

namespace torvane {
namespace {

// A step is a name and a whole, non-negative index in brackets. The name is lower-cased; a plus
// sign and leading zeros pass. An index too large for the type is refused and does not wrap round.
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
    // A refused step promises nothing about its name and index.
    if (!c.ok) continue;
    EXPECT_EQ(s.name, c.name) << c.step;
    EXPECT_EQ(s.index, c.index) << c.step;
  }
  // INNER runs from the first "[" to the final "]".
  Step s = stepOf("a[b][4]");
  // The general split accepts this text, and nodeStep refuses it because "b][4" is no number.
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.inner, "b][4");
}

// t takes a start and an optional end that may equal the start but not come before it. xywh takes
// exactly four numbers, and a width of zero is refused. Unlike element names, these are
// case-sensitive, so "T[1]" fails. "nan" is refused although C's number parsers accept it.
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
  // An element may be called t, so the step's text alone doesn't tell the two kinds apart; the
  // code that holds the path has to choose.
  EXPECT_TRUE(nodeStep("t[3]").ok);
}

TEST(NodePaths, TheLongestFilePrefixIsTheFile) {
  // No disk holds both "a" and "a/b" as files. The pair is here to show that the longer prefix
  // wins.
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

  // A path that is just the file still succeeds, with no steps.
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
  // A file whose real name has the form of a step.
  s.file("d", "x[1]", "literal");
  s.dir("", "d");
  struct Case {
    std::string path;
    // Two separate answers: nodePath says the path is to be treated as a node read, found says a
    // file was there to read. "dir/x[1]" is the case where they differ.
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

// start and end are byte offsets into the source, with end just past the node, so end - start is
// its size.
DocNode node(std::string name, size_t start, size_t end, std::vector<DocNode> kids = {}, std::string text = "") {
  DocNode n;
  n.name = std::move(name);
  n.start = start;
  n.end = end;
  n.kids = std::move(kids);
  n.text = std::move(text);
  return n;
}

// <ul><li>a<li>b</ul><p> hi </p>: offsets as the markup reader gives them.
const std::string kText = "<ul><li>a<li>b</ul><p> hi </p>";
// "<ul>" takes bytes 0 to 4, "<li>a" 4 to 9, "<li>b" 9 to 14 and "</ul>" 14 to 19. The paragraph
// fills 19 to 30. An li has no closing tag here and ends where the next begins.
std::vector<DocNode> listAndParagraph() {
  return {node("ul", 0, 19, {node("li", 4, 9, {}, "a"), node("li", 9, 14, {}, "b")}), node("p", 19, 30, {}, " hi ")};
}

// The index counts all siblings, not those of the same name, and the name must then agree. So the
// paragraph is p[1], as the ul before it is 0.
TEST(NodeWalks, StepsMustIndexAndName) {
  auto top = listAndParagraph();
  struct Case {
    std::vector<std::string> steps;
    bool ok;
    // Points into the tree itself and is compared by address: a walk hands out pointers, not
    // copies, so the tree must outlive the result.
    const DocNode* node;
  };
  const std::vector<Case> cases = {
      {{}, true, nullptr},
      {{"ul[0]"}, true, &top[0]},
      {{"UL[0]", "li[1]"}, true, &top[0].kids[1]},
      {{"p[1]"}, true, &top[1]},
      {{"p[0]"}, false, nullptr},            // index 0 is the ul
      {{"ul[0]", "li[2]"}, false, nullptr},  // past the list
      {{"p[1]", "b[0]"}, false, nullptr},    // a leaf has no kids
      {{"t[1]"}, false, nullptr},
      {{"ul"}, false, nullptr},
  };
  for (const auto& c : cases) {
    NodeWalk at = nodeWalk(top, c.steps);
    EXPECT_EQ(at.ok, c.ok) << ::testing::PrintToString(c.steps);
    EXPECT_EQ(at.node, c.node) << ::testing::PrintToString(c.steps);
  }
  // With no steps there is no node, and the kids are the top list itself.
  EXPECT_EQ(nodeWalk(top, {}).kids, &top);
}

TEST(NodeRows, TheirJSONShape) {
  auto top = listAndParagraph();
  NodeRows all = nodeRows(top, kText, {});
  ASSERT_TRUE(all.ok);
  // An id is the hash of the source bytes the node covers, markup included, so it follows the
  // content and not the position. Eight bytes give the 16 hex digits checked below.
  auto id = [&](size_t a, size_t b) { return shortHash(kText.substr(a, b - a), 8); };
  // Size counts the markup: the p row has 11 bytes for a text of two letters, and that text is
  // trimmed. A row with kids carries neither offset nor text.
  EXPECT_EQ(toWire(rowsJSON(all.rows)),
            R"([{"name":"ul[0]","dir":true,"size":19,"id":")" + id(0, 19) +
                R"(","kids":[{"name":"li[0]","dir":false,"size":5,"id":")" + id(4, 9) +
                R"(","offset":4,"text":"a"},{"name":"li[1]","dir":false,"size":5,"id":")" + id(9, 14) +
                R"(","offset":9,"text":"b"}]},{"name":"p[1]","dir":false,"size":11,"id":")" + id(19, 30) +
                R"(","offset":19,"text":"hi"}])");
  EXPECT_EQ(id(19, 30).size(), 16u);

  // Steps pick the node whose kids are listed, and rows keep their index among the siblings.
  NodeRows items = nodeRows(top, kText, {"ul[0]"});
  ASSERT_TRUE(items.ok);
  ASSERT_EQ(items.rows.size(), 2u);
  EXPECT_EQ(items.rows[1].name, "li[1]");
  // A leaf is found but has nothing to list, which is not the same as a step that leads nowhere.
  NodeRows leaf = nodeRows(top, kText, {"p[1]"});
  EXPECT_TRUE(leaf.ok);
  EXPECT_TRUE(leaf.rows.empty());
  EXPECT_FALSE(nodeRows(top, kText, {"p[0]"}).ok);
}

// A tree as deep as any reader builds is listed and written out on half a connection's small stack.
TEST(NodeRows, ADeepTreeFitsAConnectionsStack) {
  // Each level gives up one byte at both ends, so the innermost node still covers two bytes and no
  // span is empty.
  std::string text(2 * kDocDepth, 'x');
  Signal done;
  std::string wire;
  spawnDetached(
      [&] {
        std::vector<DocNode> top(1);
        DocNode* at = &top[0];
        for (size_t depth = 1;; depth++) {
          at->name = "div";
          at->start = depth - 1;
          at->end = text.size() - depth + 1;
          // Leaves before adding a kid, so the last node is a leaf and the tree is exactly
          // kDocDepth deep.
          if (depth == kDocDepth) break;
          at->kids.resize(1);
          at = &at->kids[0];
        }
        // Three steps down, the rows begin with the fourth level, which leaves kDocDepth - 3 names
        // to count in the output.
        std::vector<std::string> steps(3, "div[0]");
        NodeRows rows = nodeRows(top, text, steps);
        if (rows.ok) wire = toWire(rowsJSON(rows.rows));
        // Comes last because the test thread reads wire once the wait returns. The nested tree is
        // then destroyed on this small stack as well.
        done.close();
      },
      256 * 1024);
  ASSERT_TRUE(done.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(wire.rfind(R"([{"name":"div[0]","dir":true,"size":)", 0), 0u) << wire.substr(0, 80);
  size_t names = 0;
  for (size_t i = wire.find("div[0]"); i != std::string::npos; i = wire.find("div[0]", i + 1)) names++;
  EXPECT_EQ(names, kDocDepth - 3);
}

// Numbers are written without exponent, sign or trailing zeros: 1e2 becomes 100, +2.50 becomes
// 2.5, and 1e21 is spelled out in full.
TEST(Fragments, NumbersInTheirShortestPlainForm) {
  struct Case {
    std::vector<std::string> steps;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {{"t[1.5,4]", "xywh[10,20,30,40]"}, "t=1.5,4&xywh=percent:10,20,30,40"},
      {{"t[5,9]"}, "t=5,9"},
      {{"t[3]"}, "t=3"},
      {{"xywh[12.5,0,1e2,0.1]"}, "xywh=percent:12.5,0,100,0.1"},
      {{"t[1e21]"}, "t=1000000000000000000000"},
      {{"t[0.000001]"}, "t=0.000001"},
      {{"t[+2.50]"}, "t=2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(fragmentOf(c.steps), c.fragment);
}

// One decimal, halves up, and no ".0". The double for 12.35 lies slightly below 12.35, so printing
// it directly with one decimal would give 12.3 and not 12.4.
TEST(Fragments, SVGNumbers) {
  const std::vector<std::pair<double, std::string>> cases = {
      {12.34, "12.3"}, {12.35, "12.4"}, {40, "40"},   {0.04, "0"},
      {0.05, "0.1"},   {79.99, "80"},   {240, "240"}, {1234567.891, "1234567.9"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(svgNum(v), text) << v;
}

// The redirect cuts the steps off the request's path and adds the fragment. Steps that name
// elements have no fragment form, so they lead to the plain file.
TEST(Fragments, BackToTheFile) {
  struct Case {
    std::string path, raw, file;
    std::vector<std::string> steps;
    std::string fragment, location;
  };
  const std::vector<Case> cases = {
      {"/K/W/dir/clip.mp4/t[5,9]", "", "dir/clip.mp4", {"t[5,9]"}, "#t=5,9", "/K/W/dir/clip.mp4#t=5,9"},
      {"/K/W/film.mp4/t[3,5]", "", "film.mp4", {"t[3,5]"}, "#t=3,5", "/K/W/film.mp4#t=3,5"},
      {"/K/W/pic.png/t[1]/xywh[0,0,50,50]",
       "",
       "pic.png",
       {"t[1]", "xywh[0,0,50,50]"},
       "#t=1&xywh=percent:0,0,50,50",
       "/K/W/pic.png#t=1&xywh=percent:0,0,50,50"},
      {"/K/W/notes.md/p[2]/b[0]", "", "notes.md", {"p[2]", "b[0]"}, "", "/K/W/notes.md"},
      // The folder as sent stays escaped; the file's name is escaped anew.
      {"/K/W/my dir/a b#1.mp4/t[1]",
       "/K/W/my%20dir/a%20b%231.mp4/t%5B1%5D",
       "my dir/a b#1.mp4",
       {"t[1]"},
       "#t=1",
       "/K/W/my%20dir/a%20b%231.mp4#t=1"},
  };
  for (const auto& c : cases) {
    Request r = testing::makeRequest("GET", c.path);
    // Left empty where the path was sent without escapes of its own.
    r.rawPath = c.raw;
    testing::Recorder w;
    toFile(w, r, c.file, c.steps, c.fragment);
    EXPECT_EQ(w.code, 303) << c.path;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.path;
  }
}

TEST(Fragments, MeasureReads) {
  testing::MapStore s;
  s.file("", "pic.png", *encodePNG(testing::patterned(PictureKind::png, 40, 20, 3)));
  s.file("", "film.mp4", "not really a film");
  // This file merely claims its size in the header, so the refusal has to come from reading the
  // header before the pixels are decoded.
  s.file("", "huge.png", testing::pngHeaderClaiming(10000, 10000));
  struct Case {
    std::string file;
    std::vector<std::string> steps;
    int code;
    std::string type, location;
  };
  // A box is cut from a picture when it comes to something: half of 40 by 20 is 20 by 10. One
  // percent would be 0.4 by 0.2 pixels, so the client gets the fragment instead, as it does for a
  // film. A time step doesn't look at the picture's size, which is why huge.png with t[1]
  // redirects. A missing file is 404 in either case.
  const std::vector<Case> cases = {
      {"pic.png", {"xywh[0,0,50,50]"}, 200, "image/png", ""},
      {"pic.png", {"xywh[0,0,1,1]"}, 303, "", "/K/W/pic.png#xywh=percent:0,0,1,1"},
      {"film.mp4", {"t[3,5]"}, 303, "", "/K/W/film.mp4#t=3,5"},
      {"film.mp4", {"xywh[0,0,50,50]"}, 303, "", "/K/W/film.mp4#xywh=percent:0,0,50,50"},
      {"huge.png", {"xywh[0,0,50,50]"}, 413, "text/plain; charset=utf-8", ""},
      {"huge.png", {"t[1]"}, 303, "", "/K/W/huge.png#t=1"},
      {"gone.png", {"xywh[0,0,50,50]"}, 404, "text/plain; charset=utf-8", ""},
      {"gone.mp4", {"t[1]"}, 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    std::string path = "/K/W/" + c.file;
    for (const auto& step : c.steps) path += "/" + step;
    Request r = testing::makeRequest("GET", path);
    testing::Recorder w;
    measureRead(w, r, s, c.file, c.steps);
    EXPECT_EQ(w.code, c.code) << path;
    EXPECT_EQ(w.headers.get("Location"), c.location) << path;
    if (!c.type.empty()) {
      EXPECT_EQ(w.headers.get("Content-Type"), c.type) << path;
    }
    if (c.code == 200) {
      Decoded d = decodePicture(w.body, 1000);
      ASSERT_EQ(d.status, Decoded::ok) << path;
      EXPECT_EQ(d.picture.width, 20u);
      EXPECT_EQ(d.picture.height, 10u);
      // The tag is made from the bytes sent, not from those of the stored file.
      EXPECT_EQ(w.headers.get("ETag"), "\"" + blobID(w.body) + "\"");
    }
    if (c.code == 413) {
      EXPECT_EQ(w.body, "picture too large to crop\n");
    }
  }
}

}  // namespace
}  // namespace torvane
