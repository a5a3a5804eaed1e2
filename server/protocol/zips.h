#pragma once
// A folder as a zip, written while it is sent.
#include <string>

#include "base/http/request.h"
#include "places/store.h"

namespace torvane {

// Answers the folder at path as NAME.zip, every entry below NAME/: NAME is the path's last segment, at the root the
// place's name (an account's name for an account space, "place" when the store names nothing). Files go deflated
// (0644, 0755 when executable), links stored with their target, inner places entered; empty folders leave no trace
// and no entry carries a time. Only one file is held at a time, and the first failed write ends the walk.
void treeZip(ResponseWriter& w, Store& store, const std::string& path);

// The archive's name for a path of a store.
std::string zipName(Store& store, const std::string& path);

}  // namespace torvane
