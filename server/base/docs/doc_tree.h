#pragma once
// A file's document tree, by the reader its extension picks.
#include <string_view>

#include "base/docs/doc_node.h"

namespace torvane {

// ".md" and ".txt" are Markdown, ".html", ".htm" and ".svg" markup, ".csv" and ".tsv" records, ".docx" a word
// processor file (its text is the one drawn from its paragraphs); any other file whose first bytes sniff as text
// is read by lines. The extension is that of the path's last name, in any case. ok is false, with no nodes and
// no text, for a file that is none of these, and for a ".docx" that cannot be read.
DocTree docTreeOf(std::string_view path, std::string_view bytes);

}  // namespace torvane
