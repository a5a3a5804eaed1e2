#pragma once
// A document tree written out in one line for the readers' case tables: name@start-end'text'(kids), siblings
// by spaces; a text is left out when empty.
#include <string>
#include <vector>

#include "base/docs/doc_node.h"

namespace torvane {

inline std::string docShape(const std::vector<DocNode>& nodes) {
  std::string out;
  for (const DocNode& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.name + "@" + std::to_string(n.start) + "-" + std::to_string(n.end);
    if (!n.text.empty()) out += "'" + n.text + "'";
    if (!n.kids.empty()) out += "(" + docShape(n.kids) + ")";
  }
  return out;
}

// The depth of the deepest node (a top node is at 1) and the number of nodes, without recursion.
struct TreeSize {
  size_t depth = 0, nodes = 0;
};
inline TreeSize treeSize(const std::vector<DocNode>& top) {
  TreeSize size;
  std::vector<std::pair<const DocNode*, size_t>> stack;
  for (const DocNode& n : top) stack.emplace_back(&n, 1);
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    size.nodes++;
    if (depth > size.depth) size.depth = depth;
    for (const DocNode& k : n->kids) stack.emplace_back(&k, depth + 1);
  }
  return size;
}

}  // namespace torvane
