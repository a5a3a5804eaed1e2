#pragma once
// Markdown (and plain ".txt" text) read line by line into blocks: front matter, code, headings, rules, lists,
// quotes and paragraphs. It never fails; it follows no grammar beyond its own line tests.
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/docs/doc_node.h"

namespace torvane {

// The offset of the next line feed from the offset, or the text's length.
size_t lineEnd(std::string_view text, size_t at);

// The line tests, each on one line without its line feed. Spaces at the left are passed over, tabs are not.
bool mdFence(std::string_view line);   // begins with three backticks
bool mdQuoted(std::string_view line);  // begins with ">"

struct MdHeading {
  int level = 0;    // 1 to 6; 0 when the line is no heading
  size_t text = 0;  // where the heading's words begin in the line
};
MdHeading mdHeading(std::string_view line);

// Three or more of one of "*", "-" and "_", with nothing but spaces between them.
bool mdRule(std::string_view line);

struct MdBullet {
  std::string_view kind;  // "ul" or "ol"; empty when the line is no list item
  size_t text = 0;        // where the item's words begin in the line
};
MdBullet mdBullet(std::string_view line);

// Stretches a list, and each item and list inside it, to end no earlier than its last-ending descendant.
void mdHold(DocNode& list);

std::vector<DocNode> mdTree(std::string_view bytes);

}  // namespace torvane
