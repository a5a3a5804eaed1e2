#pragma once
// Comma- and tab-separated files, one node "line" a record, over the record's bytes.
#include <string_view>
#include <vector>

#include "base/docs/doc_node.h"

namespace torvane {

// The records of the bytes, the tab their separator when the extension is ".tsv" in any case, else the comma.
// Quotes are as RFC 4180 has them but lazy, records may have any number of fields, and reading stops quietly at
// the first record that cannot be read (a quoted field the input ends inside), keeping the nodes before it.
std::vector<DocNode> csvTree(std::string_view bytes, std::string_view extension);

}  // namespace torvane
