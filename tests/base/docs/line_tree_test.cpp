/*
 * Checks how single lines split into settings and how a text becomes a tree of top lines with one
 * level below. The values that settingOf finds turn up as node text from lineTree; a line without
 * one shows whole, or without text when it heads a group.
 */
#include "base/docs/line_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "base/docs/doc_shape.h"

namespace torvane {
namespace {

// A colon with a space after it beats an earlier equals sign, so "a = b: c" gives "c".
TEST(LineTree, Settings) {
  struct Case {
    std::string line;
    // nullopt means no setting, "" a setting with an empty value: "x " has the blank after its
    // key, "x" does not.
    std::optional<std::string> want;
  } cases[] = {
      {"title: Spring notes", "Spring notes"},
      {"font size = 12", "12"},
      {"color blue", "blue"},
      {"one two three four five", std::nullopt},
      {"one two three: four", "four"},
      {"one two three four: five", std::nullopt},
      {"a: b: c", "b: c"},
      {"a = b: c", "c"},
      {"a = b = c", "b = c"},
      {"key:  spaced \xC2\xA0", "spaced"},
      {"a  b", "b"},
      {"x ", ""},
      {"x", std::nullopt},
      {"x:y", std::nullopt},
      {": x", std::nullopt},
      {":a b", "b"},
      {"-a b", "b"},
      {"_a b", "b"},
      {"9 lives", "lives"},
      {"#a b", std::nullopt},
      {"\xC3\xA9t\xC3\xA9 chaud", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settingOf(c.line), c.want) << c.line;
}

TEST(LineTree, Lines) {
  struct Case {
    // Spans are byte offsets with the end exclusive, indentation included; a group's span
    // stretches to its last child, so "server" covers 0-28.
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"key: value", "line@0-10'value'"},
      {"key: value\n", "line@0-10'value'"},
      {"!x\n  !y\n", ""},
      {"server\n  host = a\n  port = 8\nclient", "line@0-28(line@7-17'a' line@18-28'8') line@29-35'client'"},
      // Indented before any line that is not: a top line of its own.
      {"  a\nb", "line@0-3'a' line@4-5'b'"},
      // Only one level: deeper lines still go to the latest top line.
      {"a\n b\n   c\nd", "line@0-9(line@2-4'b' line@5-9'c') line@10-11'd'"},
      // Blank lines and "!" lines end no group.
      {"a\n\n\t!note\n\tb", "line@0-12(line@10-12'b')"},
      {"a b \t\r\nc\r\n", "line@0-3'b' line@7-8'c'"},
      {"  \t \r\n", ""},
      {"\xC2\xA0x", "line@0-3'\xC2\xA0x'"},
      {"one two three four five", "line@0-23'one two three four five'"},
  };
  for (const auto& c : cases) EXPECT_EQ(docShape(lineTree(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace torvane
