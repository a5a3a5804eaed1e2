#pragma once
// Word processor files (DOCX): one node a paragraph, over the text drawn from the paragraphs.
#include <cstddef>
#include <string_view>

#include "base/docs/doc_node.h"

namespace torvane {

// No member unpacked larger than this is read: the document's bytes are a small zip that could claim anything.
constexpr size_t kDocxMostXml = size_t(64) << 20;

// The paragraphs of word/document.xml as nodes "p", "li" or "h1" to "h6", and the text their offsets count in:
// each paragraph's text and a line feed. ok is false when the bytes are no zip or that member is missing, cannot
// be unpacked or is too large.
DocTree docxTree(std::string_view bytes);

}  // namespace torvane
