#pragma once
// A folder on the machine served as a place: the machine's account folders and the places in them.
#include <memory>
#include <string>

#include "places/place.h"

namespace torvane {

// The local place of a folder with its id.
std::shared_ptr<Place> localPlaceAt(const std::string& root, const std::string& id);

}  // namespace torvane
