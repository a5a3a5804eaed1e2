#include "protocol/rows.h"

namespace torvane {

std::optional<Row> rowAt(Store& store, const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto rows = store.list(folder);
  if (!rows) return std::nullopt;
  for (auto& r : *rows)
    if (r.name == name) return std::move(r);
  return std::nullopt;
}

}  // namespace torvane
