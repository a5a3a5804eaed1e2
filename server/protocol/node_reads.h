#pragma once
// The answers of paths that go on past a file: the document and its tree for a node path, a picture's crop, and
// the way back to the file with a media fragment.
#include <string>
#include <string_view>
#include <vector>

#include "base/docs/doc_node.h"
#include "base/http/request.h"
#include "places/store.h"

namespace torvane {

// A node path read: ok when the path is one (nodePathAt); then the file when some prefix is one, its steps, and,
// when the file could be read and is a document, its bytes, its top nodes and the text their offsets count in.
struct NodeAt {
  std::string file;
  std::vector<std::string> steps;
  std::vector<DocNode> nodes;
  std::string text, bytes;
  bool tree = false;  // the file was read and has a document tree
  bool ok = false;
};
NodeAt nodeAt(Store& store, std::string_view path);

// 303 See Other back to the file: "../" once a step, the file's last element escaped, and the fragment, made
// absolute against the request's own path.
void toFile(ResponseWriter& w, Request& r, std::string_view file, const std::vector<std::string>& steps,
            std::string_view fragment);

// Answers FILE/steps when every step is a measure step: the crop of a picture's box, 413 for a picture too large
// to crop, else the way back to the file with the steps as its fragment; 404 when the file can't be read.
void measureRead(ResponseWriter& w, Request& r, Store& store, const std::string& file,
                 const std::vector<std::string>& steps);

}  // namespace torvane
