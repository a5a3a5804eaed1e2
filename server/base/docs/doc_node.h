#pragma once
// One node of a document's tree. Offsets are bytes of the document's text: the file's bytes, or for a word
// processor file the text drawn from its paragraphs.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace torvane {

// No tree is deeper than this: an element that would open below it is kept empty, as a void one is, so building,
// walking, listing and dropping a tree never run out of stack on a file of deeply nested elements.
constexpr size_t kDocDepth = 1000;

struct DocNode {
  std::string name;                                        // lower case
  std::vector<std::pair<std::string, std::string>> attrs;  // markup only: names as written, values decoded
  std::string text;                                        // the node's own text, as its reader gives it
  std::vector<DocNode> kids;
  size_t start = 0, end = 0;  // start <= end <= the text's length
};

// A document's top nodes and the text their offsets count in; ok is false for a file that is no document.
struct DocTree {
  std::vector<DocNode> nodes;
  std::string text;
  bool ok = false;
};

}  // namespace torvane
