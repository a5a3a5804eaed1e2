// Documents read node by node on the real program: a page's nodes listed and read, a picture's box cropped, a film's
// time sent back to the file with its fragment, and a drawn thing moved inside an SVG and committed by the keeper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "base/pictures/picture.h"
#include "base/text/hashes.h"
#include "e2e/served.h"
#include "support/archives.h"
#include "support/pictures.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

// Requests parts of documents by URLs that go on past the file name, such as
// page.html/html[0]/body[1], and compares the answers with values worked out from the constants
// here. The fixture writes one file of each kind into the site's folder and then starts the
// server. A trailing slash asks for the rows under a node, no slash for the node's own bytes.
// Offsets, sizes and indexes follow from the exact text of these constants, so an edit to one
// shifts what the tests expect.
const std::string kPage =
    "<!doctype html>\n<html><head><title>Notes</title></head>\n"
    "<body><h1>Notes</h1><p>One <b>bold</b> word.</p><p>Two</p><ul><li>a<li>b</ul></body></html>\n";

// Indexes count the svg's children of every name: rect 0, circle 1, text 2, image 3. The move test
// searches for the image element as an exact string, so its attributes must keep their order.
const std::string kDrawing =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800 600\">\n"
    "  <rect width=\"800\" height=\"600\" fill=\"#eee\"/>\n"
    "  <circle cx=\"1\" cy=\"1\" r=\"1\"/>\n"
    "  <text>hi</text>\n"
    "  <image href=\"photo.png\" x=\"0\" y=\"0\" width=\"10\" height=\"10\" opacity=\"0.5\"/>\n"
    "</svg>\n";

// Four top nodes: h1[0], p[1], h2[2] and ul[3]. Blank lines count for nothing.
const std::string kNotes = "# Notes\n\nIntro text\ngoes on.\n\n## Second\n\n- one\n- two\n";

// A word processor file of one member, word/document.xml, as an editor writes it: a heading, an empty paragraph
// and a plain one.
std::string docx() {
  // The literal is split after \x9c because "b" and "e" are hex digits and would be read as part
  // of the escape. The last paragraph has two runs, which read back as one text.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>\xc3\x9c"
      "ber uns</w:t></w:r></w:p>"
      "<w:p></w:p>"
      "<w:p><w:r><w:t>Zweite </w:t></w:r><w:r><w:t>Zeile &amp; mehr</w:t></w:r></w:p>"
      "</w:body></w:document>";
  return testing::archiveOf({{"word/document.xml", xml}});
}

class NodesOverHTTP : public testing::ServedSite {
 protected:
  void SetUp() override {
    Served::SetUp();
    // A fatal failure inside a helper returns from that helper alone; the wrapper makes SetUp stop
    // too, before files are written into a site that was not made.
    ASSERT_NO_FATAL_FAILURE(makeSite("3c1d9e7a-0000-4b2a-9c3d-0123456789ab"));
    photo = *encodePNG(testing::patterned(PictureKind::png, 200, 100, 3));
    testing::spit(site + "/docs/page.html", kPage);
    testing::spit(site + "/photo.png", photo);
    // These bytes are no real film: a time is sent back in the address without the file being
    // decoded.
    testing::spit(site + "/film.mp4", std::string(5000, '\x01'));
    testing::spit(site + "/pic.svg", kDrawing);
    testing::spit(site + "/notes.md", kNotes);
    testing::spit(site + "/report.docx", docx());
    start();
  }

  std::string photo;
};

TEST_F(NodesOverHTTP, APageIsListedAndReadNodeByNode) {
  const std::string json = "Accept: application/json\r\n";
  Answer top = fetch(port, "GET", at("docs/page.html/"), json);
  ASSERT_EQ(top.status, 200) << top.body;
  auto rows = nlohmann::json::parse(top.body);
  ASSERT_EQ(rows.size(), 1u) << top.body;  // rows alone, no self fields inside a document
  ASSERT_EQ(rows["rows"].size(), 1u) << top.body;
  auto html = rows["rows"][0];
  EXPECT_EQ(html["name"], "html[0]");
  EXPECT_EQ(html["dir"], true);
  size_t htmlAt = kPage.find("<html>");
  EXPECT_EQ(html["offset"], htmlAt);
  // One byte less than the rest of the file, for the newline after </html>.
  EXPECT_EQ(html["size"], kPage.size() - 1 - htmlAt);
  // The id is made from the node's own bytes.
  EXPECT_EQ(html["id"], shortHash(kPage.substr(htmlAt, kPage.size() - 1 - htmlAt), 8));
  ASSERT_EQ(html["kids"].size(), 2u);
  auto body = html["kids"][1];
  EXPECT_EQ(body["name"], "body[1]");
  ASSERT_EQ(body["kids"].size(), 4u);
  // The number is the place among all siblings, not among those of the same tag: this is the first
  // p, but h1 is child 0.
  EXPECT_EQ(body["kids"][1]["name"], "p[1]");
  // Two spaces, because the text leaves out what the b element holds and keeps the space on either
  // side of it.
  EXPECT_EQ(body["kids"][1]["text"], "One  word.");
  EXPECT_FALSE(body["kids"][2].contains("kids"));
  EXPECT_EQ(body["kids"][2]["dir"], false);

  // The rows under one node, and none under a node that is not there.
  Answer items = fetch(port, "GET", at("docs/page.html/html[0]/body[1]/ul[3]/"), json);
  ASSERT_EQ(items.status, 200) << items.body;
  auto list = nlohmann::json::parse(items.body)["rows"];
  // The li elements are not closed in the page; the second one ends the first, so they are
  // siblings.
  ASSERT_EQ(list.size(), 2u) << items.body;
  EXPECT_EQ(list[0]["name"], "li[0]");
  EXPECT_EQ(list[1]["text"], "b");
  // Child 1 of html is body, so the step p[1] fits nothing. A listing then answers 404, where
  // reading a missing node may redirect to the file.
  Answer none = fetch(port, "GET", at("docs/page.html/html[0]/p[1]/"), json);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no such path\n");

  // A node's own bytes, with the file's type and a tag of those bytes; P[1] is p[1].
  Answer p = fetch(port, "GET", at("docs/page.html/html[0]/body[1]/P[1]"));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.body, "<p>One <b>bold</b> word.</p>");
  EXPECT_EQ(p.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(p.header("etag"), "\"" + blobID(p.body) + "\"");
  // The tag depends on the node's bytes and not on the spelling of the path: it was given for P[1]
  // and is good for p[1].
  Answer again =
      fetch(port, "GET", at("docs/page.html/html[0]/body[1]/p[1]"), "If-None-Match: " + p.header("etag") + "\r\n");
  EXPECT_EQ(again.status, 304);

  // No such node under a top node the first step names: back to the page; under none: not found.
  Answer back = fetch(port, "GET", at("docs/page.html/html[0]/body[1]/p[9]"));
  EXPECT_EQ(back.status, 303);
  EXPECT_EQ(back.header("location"), at("docs/page.html"));
  Answer lost = fetch(port, "GET", at("docs/page.html/p[0]"));
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.body, "404 page not found\n");
  Answer nowhere = fetch(port, "GET", at("docs/nothing.html/p[0]"));
  EXPECT_EQ(nowhere.status, 404);
}

TEST_F(NodesOverHTTP, MarkdownAndWordProcessorFilesReadNodeByNode) {
  Answer h2 = fetch(port, "GET", at("notes.md/h2[2]"));
  ASSERT_EQ(h2.status, 200) << h2.body;
  EXPECT_EQ(h2.body, "## Second");
  EXPECT_EQ(h2.header("content-type"), "text/markdown; charset=utf-8");
  Answer item = fetch(port, "GET", at("notes.md/ul[3]/li[1]"));
  EXPECT_EQ(item.body, "- two");
  Answer mdRows = fetch(port, "GET", at("notes.md/"), "Accept: application/json\r\n");
  ASSERT_EQ(mdRows.status, 200) << mdRows.body;
  auto md = nlohmann::json::parse(mdRows.body)["rows"];
  ASSERT_EQ(md.size(), 4u) << mdRows.body;
  EXPECT_EQ(md[1]["name"], "p[1]");
  EXPECT_EQ(md[1]["text"], "Intro text\ngoes on.");
  EXPECT_EQ(md[1]["offset"], kNotes.find("Intro"));
  EXPECT_EQ(md[3]["kids"].size(), 2u);
  // The third top node is an h2, not a p: back to the file, which has a p elsewhere.
  Answer wrong = fetch(port, "GET", at("notes.md/p[2]"));
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.header("location"), at("notes.md"));

  // A DOCX node is its share of the text drawn from the paragraphs, never bytes of the zip.
  const std::string text =
      "\xc3\x9c"
      "ber uns\nZweite Zeile & mehr\n";
  Answer para = fetch(port, "GET", at("report.docx/p[1]"));
  ASSERT_EQ(para.status, 200) << para.body;
  EXPECT_EQ(para.body, "Zweite Zeile & mehr");
  EXPECT_EQ(para.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(para.header("etag"), "\"" + blobID(para.body) + "\"");
  Answer heading = fetch(port, "GET", at("report.docx/h2[0]"));
  EXPECT_EQ(heading.body,
            "\xc3\x9c"
            "ber uns");
  Answer docRows = fetch(port, "GET", at("report.docx/"), "Accept: application/json\r\n");
  ASSERT_EQ(docRows.status, 200) << docRows.body;
  auto doc = nlohmann::json::parse(docRows.body)["rows"];
  // Three paragraphs in the XML but two rows: the empty one gets no row and takes no index, so
  // p[1] is the third paragraph.
  ASSERT_EQ(doc.size(), 2u) << docRows.body;
  EXPECT_EQ(doc[0]["name"], "h2[0]");
  // The heading starts at 0, and its row carries no offset.
  EXPECT_FALSE(doc[0].contains("offset"));
  EXPECT_EQ(doc[0]["size"], 9);  // bytes, not characters
  // The heading's 9 bytes and one newline come before it. The text itself is 19 bytes long, which
  // is the length hashed for the id below.
  EXPECT_EQ(doc[1]["offset"], 10);
  EXPECT_EQ(doc[1]["id"], shortHash(text.substr(10, 19), 8));

  // A file of no document kind lists no rows and has no nodes.
  Answer noRows = fetch(port, "GET", at("photo.png/"), "Accept: application/json\r\n");
  EXPECT_EQ(noRows.status, 200);
  EXPECT_EQ(noRows.body, "{\"rows\":[]}\n");
  EXPECT_EQ(fetch(port, "GET", at("photo.png/p[0]")).status, 404);
}

TEST_F(NodesOverHTTP, PicturesAreCroppedAndFilmsSentBackWithTheirFragment) {
  // The box is in percent: x runs from 180 for 40 pixels and y from 90 for 20, which a photo of
  // 200 by 100 cuts to 20 by 10.
  Answer crop = fetch(port, "GET", at("photo.png/xywh[90,90,20,20]"));
  ASSERT_EQ(crop.status, 200) << crop.body;
  EXPECT_EQ(crop.header("content-type"), "image/png");
  EXPECT_EQ(crop.header("etag"), "\"" + blobID(crop.body) + "\"");
  Decoded d = decodePicture(crop.body, 1 << 20);
  ASSERT_EQ(d.status, Decoded::ok);
  EXPECT_EQ(d.picture.width, 20u);  // the last tenth of 200 by 100, cut at the edges
  EXPECT_EQ(d.picture.height, 10u);
  // The two samples expected at the corner equal the crop's origin in the photo, 180 and 90, so
  // the check is on where the box was cut as well as on its size.
  EXPECT_EQ(testing::sampleAt(d.picture, 0, 0, 0), 180);
  EXPECT_EQ(testing::sampleAt(d.picture, 0, 0, 1), 90);

  struct Case {
    std::string path, location;
  };
  // What the server does not cut itself it redirects to the file, with the steps rewritten as a
  // fragment: several are joined by "&", and a box gains "percent:". In the fourth case 0.1
  // percent of 200 by 100 is 0.2 by 0.1 pixels.
  const std::vector<Case> cases = {
      {"film.mp4/t[3,5]", "film.mp4#t=3,5"},
      {"film.mp4/t[1.5]", "film.mp4#t=1.5"},
      {"photo.png/t[1]/xywh[0,0,50,50]", "photo.png#t=1&xywh=percent:0,0,50,50"},
      {"photo.png/xywh[10,10,0.1,0.1]", "photo.png#xywh=percent:10,10,0.1,0.1"},  // under a pixel
      {"film.mp4/xywh[0,0,50,50]", "film.mp4#xywh=percent:0,0,50,50"},            // no picture
  };
  for (const auto& c : cases) {
    Answer a = fetch(port, "GET", at(c.path));
    EXPECT_EQ(a.status, 303) << c.path;
    EXPECT_EQ(a.header("location"), at(c.location)) << c.path;
  }
  // A missing file is not redirected, even for a step that would need no decoding.
  EXPECT_EQ(fetch(port, "GET", at("gone.mp4/t[1]")).status, 404);
}

TEST_F(NodesOverHTTP, APictureOverFiftyMegapixelsIsNotCropped) {
  // 8000 by 8000 is 64 million pixels, over the limit of fifty.
  testing::spit(site + "/huge.png", testing::pngHeaderClaiming(8000, 8000));
  Answer a = fetch(port, "GET", at("huge.png/xywh[0,0,50,50]"));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "picture too large to crop\n");
}

TEST_F(NodesOverHTTP, AThingMovesInsideAnSVGAndIsCommitted) {
  // The commit that stands before the move is kept, so that the move's own can be told from it
  // below.
  std::string first = committedAfter("");
  const std::string image = "pic.svg/svg[0]/image[3]";

  struct Refused {
    std::string method, path, body;
    int status;
    std::string words;
  };
  // The body of a MOVE is its target. A wrong target or a thing that is not an image gives 400;
  // another method, or a node of a file that is no SVG, gives 405.
  const std::vector<Refused> refused = {
      {"MOVE", image, "other.svg/xywh[10,20,30,40]", 400,
       "a thing moves to a box of its own picture: pic.svg/xywh[x,y,w,h]\n"},
      {"MOVE", image, "pic.svg/image[3]", 400, "a thing moves to a box of its own picture: pic.svg/xywh[x,y,w,h]\n"},
      {"MOVE", "pic.svg/svg[0]/circle[1]", "pic.svg/xywh[10,20,30,40]", 400, "only a picture in the svg moves\n"},
      {"PUT", image, "<image/>", 405, "a node changes when its file does\n"},
      {"DELETE", image, "", 405, "a node changes when its file does\n"},
      {"MOVE", "docs/page.html/html[0]", "docs/page.html/xywh[0,0,1,1]", 405, "a node changes when its file does\n"},
  };
  for (const auto& c : refused) {
    Answer a = fetch(port, c.method, at(c.path), "", c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.words) << c.method << " " << c.path;
  }
  // Compared before the move that succeeds, since after it a change left by a refused request
  // could not be told apart.
  EXPECT_EQ(testing::slurp(site + "/pic.svg"), kDrawing);

  Answer moved = fetch(port, "MOVE", at(image), "Accept: application/json\r\n", "pic.svg/svg[0]/xywh[10,20,30,40]");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(nlohmann::json::parse(moved.body)["name"], "pic.svg");
  std::string want = kDrawing;
  std::string old = "<image href=\"photo.png\" x=\"0\" y=\"0\" width=\"10\" height=\"10\" opacity=\"0.5\"/>";
  // The percentages are taken of the viewBox, 800 by 600: x is 10% of 800 = 80, y 20% of 600 =
  // 120, width 30% of 800 = 240, height 40% of 600 = 240. The old four attributes go and the new
  // ones follow opacity; every other byte of the file stays.
  want.replace(want.find(old), old.size(),
               "<image href=\"photo.png\" opacity=\"0.5\" x=\"80\" y=\"120\" width=\"240\" height=\"240\"/>");
  EXPECT_EQ(testing::slurp(site + "/pic.svg"), want);

  std::string second = committedAfter(first);
  // The empty format drops the commit's own header, leaving just the changed files: the move
  // committed pic.svg and nothing else.
  EXPECT_EQ(gitAt(site, {"show", "--name-status", "--format=", second}).first, "M\tpic.svg");
  EXPECT_EQ(gitAt(site, {"show", second + ":pic.svg"}).first + "\n", want);  // git's output comes trimmed
}

}  // namespace
}  // namespace torvane
