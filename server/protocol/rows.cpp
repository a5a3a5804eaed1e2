/*
 * Finds one path's row by listing its folder and scanning it, moving the match out of the list.
 */
#include "protocol/rows.h"

#include "base/text/strings.h"

namespace torvane {

std::optional<Row> rowAt(Store& store, const std::string& path) {
  auto [folder, last] = cutLast(path, '/');
  auto rows = store.list(folder);
  if (!rows) return std::nullopt;
  for (auto& r : *rows)
    if (r.name == last) return std::move(r);
  return std::nullopt;
}

}  // namespace torvane
