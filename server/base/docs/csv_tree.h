#pragma once
// Comma- and tab-separated files, one node "line" a record, over the record's bytes.
#include <string>
#include <string_view>
#include <vector>

#include "base/docs/doc_node.h"

namespace torvane {

// The records of the bytes, the tab their separator when the extension is ".tsv" in any case, else the comma.
// Quotes are as RFC 4180 has them but lazy, records may have any number of fields, and reading stops quietly at
// the first record that cannot be read (a quoted field the input ends inside), keeping the nodes before it.
std::vector<DocNode> csvTree(std::string_view bytes, std::string_view extension);

// The records of comma-separated bytes read as leniently: a quoted field the input ends inside is the rest of the
// input, and open tells that it was.
struct CsvRecords {
  std::vector<std::vector<std::string>> records;
  bool open = false;
};
CsvRecords csvRecords(std::string_view bytes);

}  // namespace torvane
