// The DOCX reader on any bytes, read as a zip when they begin as one and otherwise as the document's XML in a
// zip: it answers, and each paragraph is the line of the extracted text its offsets name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/docs/docx_tree.h"
#include "support/archives.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool zip = bytes.starts_with("PK");
  std::string wrapped = zip ? std::string() : torvane::testing::archiveOf({{"word/document.xml", std::string(bytes)}});
  torvane::DocTree tree = torvane::docxTree(zip ? bytes : std::string_view(wrapped));
  if (!zip && !tree.ok) std::abort();
  if (!tree.ok && (!tree.nodes.empty() || !tree.text.empty())) std::abort();
  size_t at = 0;
  for (const auto& n : tree.nodes) {
    if (n.start != at || n.end <= n.start || n.end >= tree.text.size() || tree.text[n.end] != '\n') std::abort();
    if (tree.text.compare(n.start, n.end - n.start, n.text) != 0 || !n.kids.empty()) std::abort();
    at = n.end + 1;
  }
  if (at != tree.text.size()) std::abort();
  return 0;
}
