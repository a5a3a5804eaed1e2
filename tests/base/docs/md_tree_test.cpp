#include "base/docs/md_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/docs/doc_shape.h"

namespace torvane {
namespace {

TEST(MdTree, Blocks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"\n  \n\t\n", ""},
      // Front matter only on the very first line, closed by a line that begins with "---".
      {"---\ntitle: x\n---\n# Hi", "head@0-16'title: x' h1@17-21'Hi'"},
      {"---\n\na\n\n---more\nb", "head@0-15'a' p@16-17'b'"},
      {"---\n---", "head@0-7"},
      {"\n---\nx", "hr@1-4 p@5-6'x'"},
      {"---\nx", "hr@0-3 p@4-5'x'"},
      // Headings keep their closing marks; seven marks or none followed by a space are words.
      {"# Title #", "h1@0-9'Title #'"},
      {"###### six", "h6@0-10'six'"},
      {"####### x", "p@0-9'####### x'"},
      {"#x", "p@0-2'#x'"},
      {"  ## two  ", "h2@0-10'two'"},
      {"#\tx", "p@0-3'#\tx'"},
      {"# Hi\xE3\x80\x80", "h1@0-7'Hi'"},
      {"# Hi\r\nx\r\n", "h1@0-5'Hi' p@6-8'x'"},
      // Rules.
      {"***\n- - -\n**x**", "hr@0-3 hr@4-9 p@10-15'**x**'"},
      {"___\n--\n", "hr@0-3 p@4-6'--'"},
      // Lists: nesting by the spaces before the marker, the list stretched over its items.
      {"- a\n- b\n  - c\n- d", "ul@0-17(li@0-3'a' li@4-13'b'(ul@8-13(li@8-13'c')) li@14-17'd')"},
      {"- a\n1. b", "ul@0-3(li@0-3'a') ol@4-8(li@4-8'b')"},
      {"- a\n\n- b", "ul@0-3(li@0-3'a') ul@5-8(li@5-8'b')"},
      {"- a\n  more", "ul@0-3(li@0-3'a') p@4-10'more'"},
      {"1) one\n22. two", "ol@0-14(li@0-6'one' li@7-14'two')"},
      {"* a\n+ b", "ul@0-7(li@0-3'a' li@4-7'b')"},
      {"- a\n    - b\n  - c", "ul@0-17(li@0-17'a'(ul@4-17(li@4-11'b' li@12-17'c')))"},
      {"- a\n  1. b\n  - c", "ul@0-16(li@0-16'a'(ol@4-10(li@4-10'b') ul@11-16(li@11-16'c')))"},
      {"  - a\n- b", "ul@0-9(li@0-5'a' li@6-9'b')"},
      {"- a\n  - b\n1. c", "ul@0-9(li@0-9'a'(ul@4-9(li@4-9'b'))) ol@10-14(li@10-14'c')"},
      {"- ", "ul@0-2(li@0-2)"},
      {"-x\n1.x", "p@0-6'-x\n1.x'"},
      // Paragraphs and quotes.
      {"> a\n> b\nc", "blockquote@0-7'a\nb' p@8-9'c'"},
      {"  >a\n>  b ", "blockquote@0-10'a\nb'"},
      {"Line one\n# Two", "p@0-8'Line one' h1@9-14'Two'"},
      {"Line one\n- x", "p@0-8'Line one' ul@9-12(li@9-12'x')"},
      {"a\nb\n\nc", "p@0-3'a\nb' p@5-6'c'"},
      {"a\n***", "p@0-1'a' hr@2-5"},
      {"a\n```\ny", "p@0-1'a' pre@2-7'y'"},
      {"a\n> b", "p@0-1'a' blockquote@2-5'b'"},
      {"  a  \n\tb\xC2\xA0", "p@0-10'a\nb'"},
      {"a\n<!-- x -->", "p@0-12'a\n<!-- x -->'"},
      // Code blocks: the words after the backticks are dropped, any fence line closes.
      {"```js\ncode\n", "pre@0-11'code'"},
      {"```\na\n\nb\n```x\nafter", "pre@0-13'a\n\nb' p@14-19'after'"},
      {"```", "pre@0-3"},
      {"```\n```", "pre@0-7"},
      {"  ```\n# no\n  ```", "pre@0-16'# no'"},
      // Comments only at the very start of a line; the rest of the line that ends one goes with it.
      {"<!-- x\ny -->z\nw", "p@14-15'w'"},
      {"<!-- never closed\n# x", ""},
      {" <!-- x -->\ny", "p@0-13'<!-- x -->\ny'"},
      {"<!---->\n# x", "h1@8-11'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(docShape(mdTree(c.in)), c.want) << c.in;
}

TEST(MdTree, LineTests) {
  struct Case {
    std::string line;
    bool fence, quoted, rule;
    int level;
    size_t headingText;
    std::string kind;
    size_t bulletText;
  } cases[] = {
      {"```", true, false, false, 0, 0, "", 0},      {"   ````go", true, false, false, 0, 0, "", 0},
      {"\t```", false, false, false, 0, 0, "", 0},   {"``", false, false, false, 0, 0, "", 0},
      {"  > x", false, true, false, 0, 0, "", 0},    {"\t> x", false, false, false, 0, 0, "", 0},
      {"  ### x", false, false, false, 3, 6, "", 0}, {"####### x", false, false, false, 0, 0, "", 0},
      {"#", false, false, false, 0, 0, "", 0},       {"# ", false, false, false, 1, 2, "", 0},
      {"- -", false, false, true, 0, 0, "ul", 2},    {" _ _ _ ", false, false, true, 0, 0, "", 0},
      {"**", false, false, false, 0, 0, "", 0},      {"*-*", false, false, false, 0, 0, "", 0},
      {"*\t**", false, false, false, 0, 0, "", 0},   {"   + x", false, false, false, 0, 0, "ul", 5},
      {"12. x", false, false, false, 0, 0, "ol", 4}, {"  3) x", false, false, false, 0, 0, "ol", 5},
      {"3.x", false, false, false, 0, 0, "", 0},     {".  x", false, false, false, 0, 0, "", 0},
      {"-\tx", false, false, false, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mdFence(c.line), c.fence) << c.line;
    EXPECT_EQ(mdQuoted(c.line), c.quoted) << c.line;
    EXPECT_EQ(mdRule(c.line), c.rule) << c.line;
    MdHeading h = mdHeading(c.line);
    EXPECT_EQ(h.level, c.level) << c.line;
    if (c.level > 0) {
      EXPECT_EQ(h.text, c.headingText) << c.line;
    }
    MdBullet b = mdBullet(c.line);
    EXPECT_EQ(b.kind, c.kind) << c.line;
    if (!c.kind.empty()) {
      EXPECT_EQ(b.text, c.bulletText) << c.line;
    }
  }
}

TEST(MdTree, LineEnd) {
  EXPECT_EQ(lineEnd("ab\ncd", 0), 2u);
  EXPECT_EQ(lineEnd("ab\ncd", 2), 2u);
  EXPECT_EQ(lineEnd("ab\ncd", 3), 5u);
  EXPECT_EQ(lineEnd("ab\r\n", 0), 3u);
  EXPECT_EQ(lineEnd("ab", 7), 2u);
}

TEST(MdTree, HoldStretchesListsOverTheirItems) {
  DocNode inner{"ul", {}, "", {DocNode{"li", {}, "", {}, 10, 40}}, 10, 10};
  DocNode item{"li", {}, "", {inner}, 0, 5};
  DocNode late{"li", {}, "", {}, 50, 60};
  DocNode list{"ul", {}, "", {late, item}, 0, 99};
  mdHold(list);
  EXPECT_EQ(docShape({list}), "ul@0-60(li@50-60 li@0-40(ul@10-40(li@10-40)))");
}

// Items nest as deep as the file allows, far past the deepest level, in runs of rising indentation.
TEST(MdTree, DeepListsStayWithinTheDepth) {
  constexpr size_t kItems = 100000, kRun = 600;
  std::string md;
  for (size_t i = 0; i < kItems; i++) md += std::string(i % kRun, ' ') + "- x\n";
  std::vector<DocNode> top = mdTree(md);
  ASSERT_EQ(top.size(), 1u);
  TreeSize size = treeSize(top);
  EXPECT_EQ(size.depth, kDocDepth);
  // Every item is kept, in its own list or in the list of the deepest level.
  size_t lists = size.nodes - kItems;
  EXPECT_EQ(top[0].end, md.size() - 1);
  // Per run: 499 nested lists below the top one, the items past them side by side in the last.
  EXPECT_EQ(lists, 1 + (kItems / kRun) * ((kDocDepth - 2) / 2) + std::min(kItems % kRun - 1, (kDocDepth - 2) / 2));
}

}  // namespace
}  // namespace torvane
