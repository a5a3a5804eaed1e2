#pragma once
// The markup reader of HTML, SVG and the XML inside word processor files: tolerant, it never fails, and it keeps
// the byte offsets of every element so that an element's bytes can be answered and its open tag rewritten.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/docs/doc_node.h"

namespace torvane {

struct OpenTag {
  std::string name;  // lower case; empty when the "<" is followed by no name character
  std::vector<std::pair<std::string, std::string>> attrs;  // in source order, values decoded
  size_t end = 0;                                          // just after the ">", or the text's length
  bool selfClosing = false;
};
// The open tag whose "<" is at the offset.
OpenTag htmlOpenTag(std::string_view text, size_t at);

// Just after the "-->" that ends the comment whose "<!--" is at the offset; the text's length when none does.
size_t commentEnd(std::string_view text, size_t at);

// The elements opened while none was open, each with its subtree.
std::vector<DocNode> htmlTree(std::string_view bytes);

// The text with its character references (named, decimal and hexadecimal) decoded.
std::string decodeCharRefs(std::string_view text);

}  // namespace torvane
