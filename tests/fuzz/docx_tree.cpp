// The DOCX reader on any bytes, read as a zip when they begin as one and otherwise as the document's XML in a
// zip: it answers, and each paragraph is the line of the extracted text its offsets name.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/docs/docx_tree.h"

namespace {

la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

std::string zipOf(std::string_view xml) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "word/document.xml");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, la_int64_t(xml.size()));
  archive_write_header(a, e);
  archive_write_data(a, xml.data(), xml.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool zip = bytes.starts_with("PK");
  std::string wrapped = zip ? std::string() : zipOf(bytes);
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
