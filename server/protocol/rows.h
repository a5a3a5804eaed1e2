#pragma once
// The row of one path, as its folder lists it.
#include <optional>
#include <string>

#include "places/store.h"

namespace torvane {

// The first row of the path's folder whose name is the path's last segment exactly; none when the folder can't be
// listed or holds no such entry.
std::optional<Row> rowAt(Store& store, const std::string& path);

}  // namespace torvane
