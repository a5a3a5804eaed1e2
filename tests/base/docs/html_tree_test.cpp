/*
 * Checks the HTML reader and the helpers it exposes. Whole inputs go through htmlTree and are
 * compared as one-line shapes, while open tags, comment ends and character references are tested
 * by calling their functions directly. Many inputs are malformed, since the reader must give a
 * tree for any of them rather than fail. The final test holds nesting to kDocDepth.
 */
#include "base/docs/html_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

// name@start-end'text'(kids), siblings by spaces.
std::string shape(const std::vector<DocNode>& nodes) {
  std::string out;
  for (const DocNode& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.name + "@" + std::to_string(n.start) + "-" + std::to_string(n.end);
    if (!n.text.empty()) out += "'" + n.text + "'";
    if (!n.kids.empty()) out += "(" + shape(n.kids) + ")";
  }
  return out;
}

TEST(HtmlTree, Shapes) {
  // A range covers an element's tags too, and an element without an end tag stops where the next
  // thing closes it: in "<ul><li>a<li>b</ul>" the first item ends at 9, where the second begins.
  // Text around a child is joined in the parent, and text outside all elements is dropped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain words", ""},
      {"<!-- a comment --><!doctype html>", ""},
      {"<!doctype html><html><body>x</body></html>", "html@15-42(body@21-35'x')"},
      {"<ul><li>a<li>b</ul>", "ul@0-19(li@4-9'a' li@9-14'b')"},
      {"<p>a<p>b", "p@0-4'a' p@4-8'b'"},
      {"<p>a<div>b</div>c</p>", "p@0-21'ac'(div@4-16'b')"},
      {"<table><tr><td>1<td>2<tr><td>3</table>", "table@0-38(tr@7-21(td@11-16'1' td@16-21'2') tr@21-30(td@25-30'3'))"},
      {"</b>x", ""},
      {"<p></>x</p>", "p@0-11'x'"},
      {"<p>x</b>y</p>", "p@0-13'xy'"},
      {"<div><br>t</div>", "div@0-16't'(br@5-9)"},
      {"<img src=a.png>x", "img@0-15"},
      {"<div/>x", "div@0-6"},
      {"<script>if (a<b) x()</script>", "script@0-29'if (a<b) x()'"},
      {"<script>x<y", "script@0-11'x<y'"},
      {"<TITLE>x</Title>", "title@0-16'x'"},
      {"<style>a</STYLEx>b", "style@0-17'a'"},
      {"1 <3 2", "3@2-6"},
      {"a < b", ""},
      {"<p>a < b</p>", "p@0-12'a < b'"},
      {"<p>x<", "p@0-5'x'"},
      {"<a title=\"x>y", "a@0-13"},
      {"<div><p>a</div>b", "div@0-15(p@5-9'a')"},
      {"<b><i>x</b>y", "b@0-11(i@3-7'x')"},
      {"<p>a<!-- <b> -->b<![CDATA[c]]>d</p>", "p@0-35'abd'"},
      {"<p><![CDATA[x>y]]></p>", "p@0-22'y]]>'"},
      {"<?xml version=\"1.0\"?><w:p><w:t>hi</w:t><w:br/></w:p>", "w:p@21-52(w:t@26-39'hi' w:br@39-46)"},
      {"<svg><linearGradient id=g></linearGradient></svg>", "svg@0-49(lineargradient@5-43)"},
      {"<p>a</p", "p@0-7'a'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(htmlTree(c.in)), c.want) << c.in;
}

TEST(HtmlTree, OpenTags) {
  struct Case {
    std::string in;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    // The offset just past the tag; an unclosed quote runs to the end of the input.
    size_t end;
    // A slash counts only when it stands apart from an attribute: "<br/>" and "<a href='x'/>"
    // close themselves, but in "<a href=x/>" it belongs to the unquoted value.
    bool self;
  } cases[] = {
      {"<br>", "br", {}, 4, false},
      {"<br/>", "br", {}, 5, true},
      {"<br />", "br", {}, 6, true},
      {"<br foo/>", "br", {{"foo/", ""}}, 9, false},
      {"<a href=x/>", "a", {{"href", "x/"}}, 11, false},
      {"<a href='x'/>", "a", {{"href", "x"}}, 13, true},
      {"<A HREF = \"a&amp;b\" Disabled>", "a", {{"HREF", "a&b"}, {"Disabled", ""}}, 29, false},
      {"<a =x b>", "a", {{"b", ""}}, 8, false},
      {"<a \"q=1>", "a", {{"\"q", "1"}}, 8, false},
      {"<a t=\"x>", "a", {{"t", "x>"}}, 8, false},
      {"<svg viewBox='0 0 8 6'>", "svg", {{"viewBox", "0 0 8 6"}}, 23, false},
      {"< a>", "", {}, 1, false},
      {"<a b=&lt;c", "a", {{"b", "<c"}}, 10, false},
  };
  for (const auto& c : cases) {
    OpenTag t = htmlOpenTag(c.in, 0);
    EXPECT_EQ(t.name, c.name) << c.in;
    EXPECT_EQ(t.attrs, c.attrs) << c.in;
    EXPECT_EQ(t.end, c.end) << c.in;
    EXPECT_EQ(t.selfClosing, c.self) << c.in;
  }
}

TEST(HtmlTree, AttributesKeepTheirCaseAndOrder) {
  auto top = htmlTree("<svg viewBox=\"0 0 80 60\" Width=80><image href=a.png x=1/></svg>");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].attrs,
            (std::vector<std::pair<std::string, std::string>>{{"viewBox", "0 0 80 60"}, {"Width", "80"}}));
  ASSERT_EQ(top[0].kids.size(), 1u);
  // The unquoted value takes the slash, so the image is not self-closing and ends with its parent.
  EXPECT_EQ(top[0].kids[0].attrs, (std::vector<std::pair<std::string, std::string>>{{"href", "a.png"}, {"x", "1/"}}));
}

TEST(HtmlTree, CommentEnds) {
  EXPECT_EQ(commentEnd("<!-- a -->b", 0), 10u);
  EXPECT_EQ(commentEnd("<!-->x-->", 0), 9u);  // the search starts four bytes on
  EXPECT_EQ(commentEnd("<!-- open", 0), 9u);
  // Shorter than the four bytes the search skips, so the result must be held to the input's
  // length.
  EXPECT_EQ(commentEnd("<!-", 0), 3u);
}

TEST(HtmlTree, CharacterReferences) {
  // Some names work without a semicolon, and then the longest known one wins: "&notit;" gives the
  // sign for "&not" and leaves "it;". Zero, surrogates and numbers beyond 0x10FFFF become U+FFFD,
  // 128 to 159 are read as Windows-1252, and unknown names stay as written.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&AMP;&amp", "&&"},
      {"&notin; &notit;", "\xe2\x88\x89 \xc2\xacit;"},
      {"&#65;&#x42;&#X43&#100", "ABCd"},
      {"&#0;&#x110000;&#xD800;&#99999999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"&#128;&#x9f;", "\xe2\x82\xac\xc5\xb8"},
      {"&bogus; & x &#; &#x; &", "&bogus; & x &#; &#x; &"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},
      {"caf&eacute;", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCharRefs(c.in), c.want) << c.in;
}

TEST(HtmlTree, DeepNestingStopsAtTheDepthLimit) {
  std::string page;
  for (int i = 0; i < 100000; i++) page += "<div>";
  page += "x";
  auto top = htmlTree(page);
  size_t depth = 0;
  const std::vector<DocNode>* level = &top;
  const DocNode* last = nullptr;
  // Walks down by the last child in a loop, so the check itself needs no recursion.
  while (!level->empty()) {
    depth++;
    last = &level->back();
    level = &last->kids;
  }
  EXPECT_EQ(depth, kDocDepth);
  // The deepest open element holds the text; those past the limit stay empty beside it.
  ASSERT_NE(last, nullptr);
  // Five bytes is one "<div>": the last element covers only its own tag and not the "x" after it.
  EXPECT_EQ(last->end - last->start, 5u);
  // The outermost element is never closed, so it reaches the end of the page.
  EXPECT_EQ(top[0].end, page.size());
}

}  // namespace
}  // namespace torvane
