#include "base/docs/docx_tree.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/docs/html_tree.h"
#include "base/docs/white_space.h"
#include "base/text/strings.h"

namespace torvane {

namespace {

// The member's unpacked bytes; none when the zip cannot be read, the member is not there or it is too large.
std::optional<std::string> zipMember(std::string_view zip, std::string_view name) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return std::nullopt;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) return std::nullopt;
  archive_entry* entry;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;
    const char* path = archive_entry_pathname(entry);
    if (path && name == path) break;
  }
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > la_int64_t(kDocxMostXml)) return std::nullopt;
  // The header's size is only a claim: the reading stops past the limit whatever it said.
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + size_t(n) > kDocxMostXml) return std::nullopt;
    out.append(buf, size_t(n));
  }
}

std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The node name a paragraph style gives, or none for a style that changes nothing.
std::optional<std::string> styleName(const DocNode& style) {
  for (const auto& [name, value] : style.attrs) {
    if (name != "w:val") continue;
    std::string v;
    for (char c : value)
      if (c != ' ') v += c;
    v = lowerASCII(v);
    if (v.size() > 7 && v.starts_with("heading") && v[7] >= '1' && v[7] <= '6') return std::string("h") + v[7];
    if (v == "title") return "h1";
    if (v == "subtitle") return "h2";
    return std::nullopt;
  }
  return std::nullopt;
}

struct Paragraph {
  std::string name = "p";
  std::string text;
};

// What an element met inside a paragraph adds to it.
void takeInto(Paragraph& para, const DocNode& el) {
  std::string_view local = localName(el.name);
  if (local == "t") {
    para.text += decodeCharRefs(el.text);
  } else if (local == "tab") {
    para.text += '\t';
  } else if (local == "br") {
    para.text += '\n';
  } else if (local == "numpr") {
    para.name = "li";
  } else if (local == "pstyle") {
    if (auto name = styleName(el)) para.name = std::move(*name);
  }
}

}  // namespace

DocTree docxTree(std::string_view bytes) {
  DocTree tree;
  std::optional<std::string> xml = zipMember(bytes, "word/document.xml");
  if (!xml) return tree;
  tree.ok = true;
  std::vector<DocNode> top = htmlTree(*xml);
  xml.reset();

  // Document order without recursion: each frame is a list of siblings and the next one to visit; the frame of a
  // paragraph's kids closes the paragraph when it is used up.
  struct Frame {
    const std::vector<DocNode>* nodes;
    size_t next;
    bool endsParagraph;
  };
  std::vector<Frame> stack{{&top, 0, false}};
  std::optional<Paragraph> para;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.nodes->size()) {
      bool ends = f.endsParagraph;
      stack.pop_back();
      if (!ends) continue;
      std::string_view text = trimUnicodeSpace(para->text);
      if (!text.empty()) {
        DocNode n;
        n.name = std::move(para->name);
        n.text = text;
        n.start = tree.text.size();
        n.end = n.start + text.size();
        tree.text += text;
        tree.text += '\n';
        tree.nodes.push_back(std::move(n));
      }
      para.reset();
      continue;
    }
    const DocNode& el = (*f.nodes)[f.next++];
    bool begins = !para && localName(el.name) == "p";
    if (begins) para.emplace();
    else if (para) takeInto(*para, el);
    stack.push_back({&el.kids, 0, begins});
  }
  return tree;
}

}  // namespace torvane
