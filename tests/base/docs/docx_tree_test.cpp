/*
 * Checks that docxTree turns the document member of a zip into a flat list of headings, items and
 * paragraphs, whose offsets point into the extracted text. Most cases wrap a body of XML with
 * docx(), read it and compare the result through shapeOf. The size cases need archives that
 * misstate or omit a member's size, so storedZip writes the headers by hand and streamedZip cuts
 * off the central directory. The last tests nest elements very deeply.
 */
#include "base/docs/docx_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/docs/doc_shape.h"
#include "support/archives.h"

namespace torvane {
namespace {

using testing::archiveOf;
using testing::Members;

// The write callback of libarchive: the client pointer is the string to fill, and the returned
// count tells the library that the whole block was taken.
la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

// A zip whose one member tells its size in no header: written without one, its central directory cut off, so a
// reader can only unpack it to learn.
std::string streamedZip(const std::string& name, const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  // Closing writes the central directory into the string, so it must come before the cut below.
  archive_write_close(a);
  archive_write_free(a);
  // With one member there is one central header, so the last match of its signature is where the
  // directory starts. Everything from there on goes, and the sizes recorded there go with it.
  out.resize(out.rfind(std::string("PK\x01\x02", 4)));
  return out;
}

std::string docx(const std::string& body) {
  return archiveOf(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:document xmlns:w=\"x\"><w:body>" + body +
                                 "</w:body></w:document>"}});
}

// Appends the low bytes of a number, lowest first, as zip headers want them: 0x04034b50 in 4 bytes
// becomes 50 4b 03 04, "PK" and two control bytes.
void le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s += char((v >> (8 * i)) & 0xff);
}

uint32_t crc32Of(const std::string& data) {
  // Built on the first call and kept. Entry i is the result of pushing byte i through eight
  // single-bit steps, so the loop below needs one lookup for each byte of data.
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFF;
}

// A zip of one stored member written by hand, so that its headers can claim sizes its data does not have.
std::string storedZip(const std::string& name, const std::string& data, uint32_t size, uint32_t packed) {
  // Taken from the real data even when the sizes are false, so a wrong checksum is not what makes
  // a case fail.
  uint32_t crc = crc32Of(data);
  std::string z;
  le(z, 0x04034b50, 4);
  le(z, 20, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2);  // version, flags, stored, time, date
  // The packed size goes before the unpacked one, the reverse of the parameter order.
  le(z, crc, 4), le(z, packed, 4), le(z, size, 4);
  le(z, uint32_t(name.size()), 2), le(z, 0, 2);
  z += name;
  z += data;
  // The end record has to give the directory's offset and length, so both are measured as the
  // string grows.
  size_t central = z.size();
  le(z, 0x02014b50, 4);
  le(z, 20, 2), le(z, 20, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2);
  le(z, crc, 4), le(z, packed, 4), le(z, size, 4);
  // The final zero is the offset of the member's local header, which opens the file.
  le(z, uint32_t(name.size()), 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 4), le(z, 0, 4);
  z += name;
  size_t centralSize = z.size() - central;
  le(z, 0x06054b50, 4);
  le(z, 0, 2), le(z, 0, 2), le(z, 1, 2), le(z, 1, 2);
  le(z, uint32_t(centralSize), 4), le(z, uint32_t(central), 4), le(z, 0, 2);
  return z;
}

// name@start-end'text', and the extracted text as the last entry.
std::string shapeOf(const DocTree& t) { return docShape(t.nodes) + " | " + t.text; }

TEST(DocxTree, Paragraphs) {
  auto para = [](const std::string& props, const std::string& runs) {
    return "<w:p><w:pPr>" + props + "</w:pPr><w:r>" + runs + "</w:r></w:p>";
  };
  auto style = [](const std::string& s) { return "<w:pStyle w:val=\"" + s + "\"/>"; };
  auto t = [](const std::string& s) { return "<w:t>" + s + "</w:t>"; };
  // Offsets count bytes of the extracted text, and each paragraph adds a newline after its own:
  // "caf\xC3\xA9" takes 0-5, so the next one starts at 6. Style names match in any case and with
  // or without the space; levels 1 to 6 make headings, while "Heading7" stays a plain paragraph.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", " | "},
      {para(style("Heading 2"), t("A")), "h2@0-1'A' | A\n"},
      {para(style("Heading2"), t("A")) + para(style("heading 6"), t("B")) + para(style("HEADING3x"), t("C")),
       "h2@0-1'A' h6@2-3'B' h3@4-5'C' | A\nB\nC\n"},
      {para(style("Heading7"), t("A")) + para(style("Heading"), t("B")) + para(style("Quote"), t("C")),
       "p@0-1'A' p@2-3'B' p@4-5'C' | A\nB\nC\n"},
      {para(style("Title"), t("A")) + para(style("Sub title"), t("B")) + para(style("Titles"), t("C")),
       "h1@0-1'A' h2@2-3'B' p@4-5'C' | A\nB\nC\n"},
      {para("<w:pStyle W:VAL=\"Heading1\"/>", t("A")), "p@0-1'A' | A\n"},
      // A numbered paragraph is an item; of a style and a number the last one met wins.
      {para("<w:numPr><w:ilvl w:val=\"0\"/></w:numPr>", t("A")), "li@0-1'A' | A\n"},
      {para("<w:numPr/>" + style("Heading1"), t("A")) + para(style("Heading1") + "<w:numPr/>", t("B")),
       "h1@0-1'A' li@2-3'B' | A\nB\n"},
      // Empty paragraphs leave neither a node nor a line.
      {"<w:p/>" + para("", t(" \xC2\xA0")) + para("", t("A")) + "<w:p></w:p>", "p@0-1'A' | A\n"},
      // Runs join; tabs, breaks and references become their characters; the text is trimmed.
      {para("<w:tabs><w:tab w:pos=\"709\"/></w:tabs>", t(" a ") + "<w:tab/>" + t("b") + "<w:br/>" + t("c ")) +
           para("", "<w:t xml:space=\"preserve\">x &lt; y &#233;&amp;</w:t>"),
       "p@0-6'a \tb\nc' p@7-16'x < y \xC3\xA9&' | a \tb\nc\nx < y \xC3\xA9&\n"},
      {para("", t("caf\xC3\xA9")) + para("", t("B")), "p@0-5'caf\xC3\xA9' p@6-7'B' | caf\xC3\xA9\nB\n"},
      // A paragraph inside a paragraph (a text box) adds to it; tables' paragraphs are found where they lie.
      {para("", t("out") + "<w:pict><w:txbxContent><w:p><w:r><w:t>in</w:t></w:r></w:p></w:txbxContent></w:pict>") +
           para("", t("next")),
       "p@0-5'outin' p@6-10'next' | outin\nnext\n"},
      {"<w:tbl><w:tr><w:tc>" + para("", t("A")) + "</w:tc><w:tc>" + para("", t("B")) + "</w:tc></w:tr></w:tbl>",
       "p@0-1'A' p@2-3'B' | A\nB\n"},
      // Text outside every paragraph is not read; unprefixed names read the same.
      {t("loose") + "<w:tab/><p><t>plain</t></p>", "p@0-5'plain' | plain\n"},
  };
  for (const auto& c : cases) {
    DocTree tree = docxTree(docx(c.body));
    EXPECT_TRUE(tree.ok) << c.body;
    EXPECT_EQ(shapeOf(tree), c.want) << c.body;
  }
}

TEST(DocxTree, ReadsAFileMadeByAWordProcessor) {
  std::ifstream in(std::string(TORVANE_SOURCE_DIR) + "/tests/fixtures/docx/report.docx", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // An unreadable fixture would arrive as an empty string; this stops the test before that looks
  // like a reader failure.
  ASSERT_GT(bytes.str().size(), 1000u);
  DocTree tree = docxTree(bytes.str());
  ASSERT_TRUE(tree.ok);
  std::pair<std::string, std::string> want[] = {
      {"h1", "Spring report"},
      {"p",
       "Caf\xC3\xA9 cr\xC3\xA8me for everyone \xE2\x80\x94 na\xC3\xAFve \xC3\x9Cmlaut, "
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E."},
      {"h2", "Findings"},
      {"li", "First point"},
      {"li", "Second point"},
      {"li", "One"},
      {"li", "Two"},
      {"p", "Cell A"},
      {"p", "Cell B"},
      {"p", "Cell C"},
      {"p", "Cell D"},
      {"p", "Line\nbroken"},
      {"p", "Last & least"},
  };
  ASSERT_EQ(tree.nodes.size(), std::size(want));
  std::string text;
  // The expected text grows along with the loop, so its size is the next start: "Spring report"
  // covers 0-13, its newline is at 13 and the second paragraph starts at 14.
  for (size_t i = 0; i < std::size(want); i++) {
    const DocNode& n = tree.nodes[i];
    EXPECT_EQ(n.name, want[i].first) << i;
    EXPECT_EQ(n.text, want[i].second) << i;
    EXPECT_EQ(n.start, text.size()) << i;
    EXPECT_EQ(n.end, text.size() + want[i].second.size()) << i;
    text += want[i].second + "\n";
  }
  EXPECT_EQ(tree.text, text);
}

TEST(DocxTree, NoTreeFromBrokenFiles) {
  // 65 MiB of blanks, more than the reader accepts for a member, whether or not a header admits
  // it.
  std::string huge(size_t(65) << 20, ' ');
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zip", "PK\x03\x04 this is no archive"},
      {"plain text", "<w:p><w:t>a</w:t></w:p>"},
      {"no document", archiveOf({{"word/styles.xml", "<w:styles/>"}, {"document.xml", "<w:p/>"}})},
      {"not a zip but a tar", archiveOf({{"word/document.xml", "<w:p><w:t>a</w:t></w:p>"}}, false)},
      {"a header that claims a huge member", storedZip("word/document.xml", "<w:p/>", 0x7fffffff, 6)},
      {"a member larger than its header says", storedZip("word/document.xml", huge, 100, uint32_t(huge.size()))},
      {"a member too large that tells no size", streamedZip("word/document.xml", huge)},
      {"an honest member too large", archiveOf({{"word/document.xml", huge}})},
  };
  for (const auto& c : cases) {
    DocTree tree = docxTree(c.bytes);
    // A failure must be complete: no nodes and no text may be left from what was read before it.
    EXPECT_FALSE(tree.ok) << c.what;
    EXPECT_TRUE(tree.nodes.empty()) << c.what;
    EXPECT_EQ(tree.text, "") << c.what;
  }
}

TEST(DocxTree, HandMadeZipsRead) {
  // The same hand-made zips with honest or smaller sizes are read, so the cases above fail for their sizes alone.
  std::string xml = "<w:p><w:t>a</w:t></w:p>";
  // The streamed zip carries 1 MiB of blanks after the XML. They lie outside the paragraph and so
  // add nothing to its text, but the member's size is again unknown until it is unpacked.
  for (const std::string& zip : {storedZip("word/document.xml", xml, uint32_t(xml.size()), uint32_t(xml.size())),
                                 streamedZip("word/document.xml", xml + std::string(size_t(1) << 20, ' '))}) {
    DocTree tree = docxTree(zip);
    ASSERT_TRUE(tree.ok);
    EXPECT_EQ(shapeOf(tree), "p@0-1'a' | a\n");
  }
}

TEST(DocxTree, DeepNesting) {
  std::string body = "<w:p><w:t>before</w:t></w:p>";
  // One stack frame for each of these levels could exhaust the stack. The paragraphs before and
  // after must survive; whether the deep one is kept is left open, which is why the count is only
  // a lower bound.
  for (int i = 0; i < 100000; i++) body += "<w:sdt>";
  body += "<w:p><w:t>deep</w:t></w:p>";
  for (int i = 0; i < 100000; i++) body += "</w:sdt>";
  body += "<w:p><w:t>after</w:t></w:p>";
  DocTree tree = docxTree(docx(body));
  ASSERT_TRUE(tree.ok);
  ASSERT_GE(tree.nodes.size(), 2u);
  EXPECT_EQ(tree.nodes.front().text, "before");
  EXPECT_EQ(tree.nodes.back().text, "after");
}

TEST(DocxTree, DeeplyNestedParagraphs) {
  std::string body;
  // None of these paragraphs is closed, and an inner one adds to the outermost, so a single node
  // results. How much of the text is kept is not fixed, only that some is.
  for (int i = 0; i < 100000; i++) body += "<w:p><w:r><w:t>x</w:t>";
  DocTree tree = docxTree(docx(body));
  ASSERT_TRUE(tree.ok);
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(tree.nodes[0].name, "p");
  EXPECT_FALSE(tree.nodes[0].text.empty());
}

}  // namespace
}  // namespace torvane
