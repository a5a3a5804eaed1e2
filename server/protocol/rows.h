#pragma once
// The rows of single paths, shared by the folder answers, file serving and the edits.
#include <optional>
#include <string>

#include "places/store.h"

namespace torvane {

// The row of the path in its folder's listing (the part before its last "/", or the root for a top-level name):
// the first whose name is the last segment exactly; none when the folder can't be listed or holds no such row.
std::optional<Row> rowAt(Store& store, const std::string& path);

}  // namespace torvane
