/*
 * Checks moving a picture inside an SVG by rewriting text: the drawing is parsed with htmlTree, a
 * node is picked, and its open tag is replaced in the original string while the rest stays byte
 * for byte. Boxes are given in percent of the drawing, so the tests also cover how its size is
 * read. The last test goes through moveThing and checks that a refused move explains itself and
 * leaves the stored file alone. Nodes hold offsets into the text, so a tree is usable only with
 * the string it was parsed from.
 */
#include "protocol/svg_moves.h"

#include <gtest/gtest.h>

#include "base/docs/html_tree.h"
#include "protocol/map_store.h"
#include "protocol/node_paths.h"
#include "support/recorder.h"

namespace torvane {
namespace {

// The svg has four kids: rect 0, circle 1, use 2, image 3; the blanks between them don't count.
// The image tag mixes single quotes, entities, a capital in Href, a bare attribute and scattered x
// and y, so that a rewrite has something to normalise.
const std::string kDrawing =
    "<?xml version=\"1.0\"?>\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800 600\">\n"
    "  <rect width=\"800\" height=\"600\" fill=\"#fff\"/>\n"
    "  <circle cx=\"10\" cy=\"10\" r=\"5\"/>\n"
    "  <use href=\"#a\" x=\"1\"/>\n"
    "  <image Href='a&amp;b.png' x=\"0\" title=\"it's &quot;here&quot; &lt;3\" y=\"0\" width=\"10\" height=\"10\" "
    "preserveAspectRatio=\"none\" hidden>\n"
    "  </image>\n"
    "</svg>\n";

// Points into the vector, so the tree must outlive the result. at() throws on a wrong index.
const DocNode* kidOf(const std::vector<DocNode>& top, size_t i) { return &top.at(0).kids.at(i); }

TEST(SVGMoves, PlacedInRewritesTheOpenTagAlone) {
  auto top = htmlTree(kDrawing);
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(top[0].kids.size(), 4u);
  // The box is x, y, width and height in percent of 800 by 600: 10% of 800 is 80, 20% of 600 is
  // 120, 30% of 800 is 240 and 40% of 600 is 240.
  auto moved = placedIn(kDrawing, kidOf(top, 3), {10, 20, 30, 40});
  ASSERT_TRUE(moved);
  std::string want = kDrawing;
  // The range ends just after the open tag's ">", so the line break and the closing tag behind it
  // have to survive unchanged.
  size_t from = want.find("<image"), to = want.find(">\n  </image>") + 1;
  // Attributes keep their order and the case of their names, but come out in double quotes with
  // values escaped anew; a bare "hidden" gets an empty value. The old x, y, width and height are
  // dropped and the new ones put at the end.
  want.replace(from, to - from,
               "<image Href=\"a&amp;b.png\" title=\"it&#39;s &#34;here&#34; &lt;3\" preserveAspectRatio=\"none\" "
               "hidden=\"\" x=\"80\" y=\"120\" width=\"240\" height=\"240\">");
  EXPECT_EQ(*moved, want);

  // A self-closed tag stays self-closed; a box in tenths of a pixel is rounded to them.
  auto rect = placedIn(kDrawing, kidOf(top, 0), {12.5, 0.01, 33.333, 100});
  ASSERT_TRUE(rect);
  std::string wantRect = kDrawing;
  wantRect.replace(wantRect.find("<rect"), std::string("<rect width=\"800\" height=\"600\" fill=\"#fff\"/>").size(),
                   "<rect fill=\"#fff\" x=\"100\" y=\"0.1\" width=\"266.7\" height=\"600\"/>");
  EXPECT_EQ(*rect, wantRect);
  EXPECT_TRUE(placedIn(kDrawing, kidOf(top, 2), {0, 0, 50, 50}));  // a use moves too

  EXPECT_FALSE(placedIn(kDrawing, kidOf(top, 1), {0, 0, 50, 50}));  // a circle does not
  EXPECT_FALSE(placedIn(kDrawing, &top[0], {0, 0, 50, 50}));        // nor the drawing itself
  EXPECT_FALSE(placedIn(kDrawing, nullptr, {0, 0, 50, 50}));
  // The node must still begin with its own open tag.
  DocNode shifted = *kidOf(top, 3);
  // A copy is shifted, so the tree itself stays intact. Its start now points at "image" instead of
  // "<", as it would if the text had changed after parsing.
  shifted.start += 1;
  EXPECT_FALSE(placedIn(kDrawing, &shifted, {0, 0, 50, 50}));
  // A drawing without a size moves nothing.
  std::string sizeless = "<svg width=\"50%\" height=\"10\"><image href=\"a.png\"/></svg>";
  auto sizelessTop = htmlTree(sizeless);
  // A width in percent counts as 0, and a share of an unknown width can't be turned into pixels.
  EXPECT_FALSE(placedIn(sizeless, kidOf(sizelessTop, 0), {0, 0, 50, 50}));
}

TEST(SVGMoves, SizeOfADrawing) {
  struct Case {
    std::string svg;
    double width, height;
  };
  // A viewBox with four fields wins over width and height, and its third and fourth fields are the
  // size: "1 2 3 4" gives 3 by 4. Each side that can't be read is 0 on its own, so "100px" with
  // "50%" gives 100 and 0. An open tag that never ends gives no size.
  const std::vector<Case> cases = {
      {"<svg viewBox=\"0 0 800 600\">", 800, 600},
      {"<svg viewBox=\"0,0, 80.5,60\" width=\"1\" height=\"2\">", 80.5, 60},
      {"<SVG VIEWBOX='  1 2 3 4  '>", 3, 4},
      {"<svg viewBox=\"0 0 800\" width=\"100px\" height=\"50\">", 100, 50},  // three fields: width and height
      {"<svg width=\"100px\" height=\"50%\">", 100, 0},
      {"<svg width=\"100pxpx\" height=\"1e2\">", 0, 100},       // one "px" only
      {"<svg width=\"+7\" height=\"7PX\">", 7, 0},              // "px" in lower case only
      {"<svg viewBox=\"0 0 1 1\" viewbox=\"0 0 2 3\">", 2, 3},  // the later wins
      {"<p>no drawing</p>", 0, 0},
      {"text <svg", 0, 0},
      {"<!-- <svg width=\"5\" height=\"6\"> --><svg width=\"1\" height=\"1\">", 5, 6},  // the first "<svg" counts
  };
  for (const auto& c : cases) {
    auto [w, h] = svgSize(c.svg);
    EXPECT_EQ(w, c.width) << c.svg;
    EXPECT_EQ(h, c.height) << c.svg;
  }
}

TEST(SVGMoves, BadDestinationsAndThingsThatDoNotMove) {
  testing::MapStore s;
  s.file("", "pic.svg", kDrawing);
  auto top = htmlTree(kDrawing);
  struct Case {
    std::vector<std::string> steps;
    std::string body;
    std::string words;
  };
  const std::string own = "a thing moves to a box of its own picture: pic.svg/xywh[x,y,w,h]\n";
  // The number in a step counts all kids, not those of one tag. image[2] is refused because kid 2
  // is a use, and circle[1] names the right kid but one that doesn't move. The first five rows
  // have a good thing and a bad destination: another file, no box, zero width, a step that is no
  // box, and nothing.
  const std::vector<Case> cases = {
      {{"svg[0]", "image[3]"}, "other.svg/xywh[10,20,30,40]", own},
      {{"svg[0]", "image[3]"}, "pic.svg", own},
      {{"svg[0]", "image[3]"}, "pic.svg/xywh[10,20,0,40]", own},
      {{"svg[0]", "image[3]"}, "pic.svg/t[1]", own},
      {{"svg[0]", "image[3]"}, "", own},
      {{"svg[0]", "circle[1]"}, "pic.svg/xywh[10,20,30,40]", "only a picture in the svg moves\n"},
      {{"svg[0]", "image[2]"}, "pic.svg/xywh[10,20,30,40]", "only a picture in the svg moves\n"},
  };
  for (const auto& c : cases) {
    // The steps are passed to moveThing on their own, so the URL need not match the row.
    Request r = testing::makeRequest("MOVE", "/k/w/pic.svg/svg[0]/x", c.body);
    testing::Recorder w;
    moveThing(w, r, s, "place", "pic.svg", c.steps, top, kDrawing);
    EXPECT_EQ(w.code, 400) << c.body;
    EXPECT_EQ(w.body, c.words) << c.body;
  }
  // Checked once after the loop: none of the refused moves may have written to the store.
  EXPECT_EQ(s.files["pic.svg"], kDrawing);
}

}  // namespace
}  // namespace torvane
