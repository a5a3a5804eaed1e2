#include "base/docs/csv_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/docs/doc_shape.h"

namespace torvane {
namespace {

TEST(CsvTree, Records) {
  struct Case {
    std::string in, ext, want;
  } cases[] = {
      {"", ".csv", ""},
      {"\n\r\n\n", ".csv", ""},
      {"a,b\nc,\"d,e\"\n", ".csv", "line@0-3'a \xC2\xB7 b' line@4-11'c \xC2\xB7 d,e'"},
      // A record's range starts where the one before it ended, so skipped blank lines are its own.
      {"a\n\n\nb\n", ".csv", "line@0-1'a' line@2-5'b'"},
      {"a,b\r\nc\r\n", ".csv", "line@0-3'a \xC2\xB7 b' line@5-6'c'"},
      {"a,b", ".csv", "line@0-3'a \xC2\xB7 b'"},
      {"a\r", ".csv", "line@0-1'a'"},
      {"a\n\n", ".csv", "line@0-1'a'"},
      // Any number of fields, empty ones and leading spaces kept.
      {"a\nb,c,d\n", ".csv", "line@0-1'a' line@2-7'b \xC2\xB7 c \xC2\xB7 d'"},
      {",\n", ".csv", "line@0-1' \xC2\xB7 '"},
      {" a, b", ".csv", "line@0-5' a \xC2\xB7  b'"},
      {"  \n", ".csv", "line@0-2'  '"},
      // Quotes: doubled inside a quoted field, across lines, and lazy where they stand alone.
      {"\"a\"\"b\"", ".csv", "line@0-6'a\"b'"},
      {"\"x\ny\",z\nw", ".csv", "line@0-7'x\ny \xC2\xB7 z' line@8-9'w'"},
      {"\"x\r\ny\"\r\n", ".csv", "line@0-6'x\ny'"},
      {"a\"b,\"c\"d\"\n", ".csv", "line@0-9'a\"b \xC2\xB7 c\"d'"},
      {"\"a\" b,c\"\nd\n", ".csv", "line@0-8'a\" b,c' line@9-10'd'"},
      {"\"a\"b\nc\"\n", ".csv", "line@0-7'a\"b\nc'"},
      {"\"\"\n", ".csv", "line@0-2"},
      {" \"a\",b", ".csv", "line@0-6' \"a\" \xC2\xB7 b'"},
      // The input ending inside quotes ends the tree with the records before it.
      {"a,b\n\"c\nd\n", ".csv", "line@0-3'a \xC2\xB7 b'"},
      {"a\n\"b\"c\n", ".csv", "line@0-1'a'"},
      // Tabs separate only in a ".tsv" file, in any case.
      {"a,b\tc\n", ".tsv", "line@0-5'a,b \xC2\xB7 c'"},
      {"a,b\tc\n", ".TSV", "line@0-5'a,b \xC2\xB7 c'"},
      {"a,b\tc\n", ".csv", "line@0-5'a \xC2\xB7 b\tc'"},
      {"\"a\tb\"\tc", ".tsv", "line@0-7'a\tb \xC2\xB7 c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(docShape(csvTree(c.in, c.ext)), c.want) << c.in;
}

TEST(CsvTree, ManyRecordsInOrder) {
  std::string csv;
  for (int i = 0; i < 10000; i++) csv += std::to_string(i) + ",\"v\"\"" + std::to_string(i) + "\"\n";
  std::vector<DocNode> nodes = csvTree(csv, ".csv");
  ASSERT_EQ(nodes.size(), 10000u);
  size_t at = 0;
  for (int i = 0; i < 10000; i++) {
    const DocNode& n = nodes[i];
    ASSERT_EQ(n.start, at);
    ASSERT_EQ(n.text, std::to_string(i) + " \xC2\xB7 v\"" + std::to_string(i));
    ASSERT_EQ(csv[n.end], '\n');
    at = n.end + 1;
  }
  EXPECT_EQ(at, csv.size());
}

}  // namespace
}  // namespace torvane
