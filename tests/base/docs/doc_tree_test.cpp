/*
 * Checks how docTreeOf picks a reader for a path and its bytes. A table runs the same few inputs
 * under different names and compares success, node shape and text, so a wrong choice shows up as a
 * different shape. Word processor files are tested apart, from a fixture, because their text is
 * extracted rather than equal to the input.
 */
#include "base/docs/doc_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/docs/doc_shape.h"

namespace torvane {
namespace {

std::string fixture(const std::string& name) {
  // A file that cannot be opened gives an empty string here, not an error.
  std::ifstream in(std::string(TORVANE_SOURCE_DIR) + "/tests/fixtures/docx/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(DocTreeOf, PicksTheReaderByExtension) {
  const std::string md = "# Hi\n\n- a\n";
  const std::string page = "<!doctype html><p>a<p>b";
  const std::string csv = "a,b\tc\n";
  const std::string lines = "key: value\n  sub = 1\n";
  // The explicit length keeps the bytes after the leading zero, where a plain literal would end.
  const std::string binary = std::string("\x00\x01\x02\x03 not text", 13);
  struct Case {
    std::string path, bytes, want;
    // Tells an empty file, which is read and has no nodes, from bytes that are refused.
    bool ok;
  } cases[] = {
      {"notes.md", md, "h1@0-4'Hi' ul@6-9(li@6-9'a')", true},
      {"dir.x/NOTES.MD", md, "h1@0-4'Hi' ul@6-9(li@6-9'a')", true},
      {"notes.txt", "one\ntwo\n\nthree", "p@0-7'one\ntwo' p@9-14'three'", true},
      {"page.html", page, "p@15-19'a' p@19-23'b'", true},
      {"page.HTM", page, "p@15-19'a' p@19-23'b'", true},
      {"a/b.svg", "<svg viewBox=\"0 0 1 1\"><rect/></svg>", "svg@0-36(rect@23-30)", true},
      {"data.csv", csv, "line@0-5'a \xC2\xB7 b\tc'", true},
      {"data.tsv", csv, "line@0-5'a,b \xC2\xB7 c'", true},
      {"data.TSV", csv, "line@0-5'a,b \xC2\xB7 c'", true},
      {"empty.md", "", "", true},
      {"empty.csv", "", "", true},
      // Anything else is read by lines when it sniffs as text, markup included.
      {"settings.conf", lines, "line@0-20(line@11-20'1')", true},
      {"Makefile", lines, "line@0-20(line@11-20'1')", true},
      {"page", page, "line@0-23'<!doctype html><p>a<p>b'", true},
      {"x.md/file", "- a", "line@0-3'a'", true},
      {"empty", "", "", true},
      {"blob", binary, "", false},
      {"photo.png", "\x89PNG\r\n\x1A\n rest", "", false},
      {"archive.zip", "PK\x03\x04 text after", "", false},
  };
  for (const auto& c : cases) {
    DocTree tree = docTreeOf(c.path, c.bytes);
    EXPECT_EQ(tree.ok, c.ok) << c.path;
    EXPECT_EQ(docShape(tree.nodes), c.want) << c.path;
    // For these readers the text is the input itself, so node offsets index the file's own bytes;
    // a refused file leaves it empty.
    EXPECT_EQ(tree.text, c.ok ? c.bytes : "") << c.path;
  }
}

TEST(DocTreeOf, WordProcessorFiles) {
  std::string bytes = fixture("report.docx");
  for (const char* path : {"report.docx", "a/REPORT.DOCX"}) {
    DocTree tree = docTreeOf(path, bytes);
    ASSERT_TRUE(tree.ok) << path;
    ASSERT_FALSE(tree.nodes.empty()) << path;
    EXPECT_EQ(tree.nodes[0].name, "h1");
    EXPECT_TRUE(tree.text.starts_with("Spring report\n")) << path;
  }
  // The same bytes under another name are no text: no tree.
  EXPECT_FALSE(docTreeOf("report", bytes).ok);
  // The extension binds: these bytes are plain text, yet under this name they are not read by
  // lines instead.
  DocTree broken = docTreeOf("broken.docx", "not a zip at all");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.nodes.empty());
}

}  // namespace
}  // namespace torvane
