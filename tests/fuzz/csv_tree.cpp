// The CSV and TSV reader on any bytes: it answers, and records are leaves that follow one another inside the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/docs/csv_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* ext : {".csv", ".tsv"}) {
    size_t after = 0;
    for (const auto& n : torvane::csvTree(text, ext)) {
      if (n.name != "line" || !n.kids.empty() || n.start < after || n.start > n.end || n.end > size) std::abort();
      if (n.end > n.start && (text[n.end - 1] == '\n' || text[n.end - 1] == '\r')) std::abort();
      after = n.end;
    }
  }
  return 0;
}
