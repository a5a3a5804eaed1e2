// Writes a C++ source that carries every file of the web app's folder inside the
// program: each file is pulled in by the assembler's .incbin, and a table gives its
// path, start and size. Dot-files, node_modules and test files are left out.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static bool leftOut(const fs::path& rel) {
  for (const auto& part : rel) {
    std::string p = part.string();
    if (p.empty() || p[0] == '.' || p == "node_modules" || p == "test" || p == "tests") return true;
  }
  std::string name = rel.filename().string();
  return name.find(".test.") != std::string::npos;
}

static std::string asmQuoted(const std::string& s) {
  std::string out = "\\\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += "\\\\\\";
    out += c;
  }
  return out + "\\\"";
}

static std::string cQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    } else out += char(c);
  }
  return out + "\"";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embedweb FOLDER OUT.cpp\n";
    return 2;
  }
  fs::path root = fs::absolute(argv[1]);
  std::vector<std::string> files;
  if (fs::exists(root)) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      fs::path rel = fs::relative(it->path(), root);
      if (leftOut(rel)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) files.push_back(rel.generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Generated from web/src; do not edit.\n#include <cstddef>\n\n";
  for (size_t i = 0; i < files.size(); i++) {
    std::string full = (root / files[i]).string();
    out << "asm(\".section .rodata\\n.balign 16\\n"
        << ".type torvane_web_" << i << ", @object\\n"
        << "torvane_web_" << i << ":\\n.incbin " << asmQuoted(full) << "\\n"
        << "torvane_web_end_" << i << ":\\n.byte 0\\n.previous\\n\");\n";
  }
  out << "\nextern \"C\" {\n";
  for (size_t i = 0; i < files.size(); i++)
    out << "extern const char torvane_web_" << i << "[], torvane_web_end_" << i << "[];\n";
  out << "}\n\nnamespace torvane {\nstruct EmbeddedFile { const char* path; const char* data; const char* end; };\n";
  out << "extern const EmbeddedFile embeddedWebFiles[];\nextern const size_t embeddedWebCount;\n";
  out << "const EmbeddedFile embeddedWebFiles[] = {\n";
  for (size_t i = 0; i < files.size(); i++)
    out << "  {" << cQuoted(files[i]) << ", torvane_web_" << i << ", torvane_web_end_" << i << "},\n";
  if (files.empty()) out << "  {nullptr, nullptr, nullptr},\n";
  out << "};\nconst size_t embeddedWebCount = " << files.size() << ";\n}  // namespace torvane\n";
  return out ? 0 : 1;
}
