/*
 * Picks a reader by the path's extension, or by a sniff of the bytes for other names, and returns
 * its nodes with the text their offsets count in.
 */
#include "base/docs/doc_tree.h"

#include <string>

#include "base/docs/csv_tree.h"
#include "base/docs/docx_tree.h"
#include "base/docs/html_tree.h"
#include "base/docs/line_tree.h"
#include "base/docs/md_tree.h"
#include "base/http/sniff.h"
#include "base/text/strings.h"

namespace torvane {

namespace {

// Looks in the last name only: "a.b/c" has no extension, "x.tar.GZ" gives ".gz".
std::string extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lowerASCII(name.substr(dot));
}

}  // namespace

DocTree docTreeOf(std::string_view path, std::string_view bytes) {
  std::string ext = extensionOf(path);
  // Returned as it is, since its offsets count in the drawn text, not in these bytes.
  if (ext == ".docx") return docxTree(bytes);
  DocTree tree;
  if (ext == ".md" || ext == ".txt") {
    tree.nodes = mdTree(bytes);
  } else if (ext == ".html" || ext == ".htm" || ext == ".svg") {
    tree.nodes = htmlTree(bytes);
  } else if (ext == ".csv" || ext == ".tsv") {
    tree.nodes = csvTree(bytes, ext);
  } else if (sniffContentType(bytes).starts_with("text/")) {
    tree.nodes = lineTree(bytes);
  } else {
    return tree;
  }
  tree.text = bytes;
  tree.ok = true;
  return tree;
}

}  // namespace torvane
