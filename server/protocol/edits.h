#pragma once
// The one place where the protocol changes a tree: new places, copies and folders, file
// writes with their room and read checks, moves to free names, and deletes.
#include <string>

#include "base/http/request.h"
#include "places/store.h"

namespace torvane {

void treeEdit(ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder,
              const std::string& placeID);

}  // namespace torvane
