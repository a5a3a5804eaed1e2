#include "machine/local_place.h"

namespace torvane {

// Until local places are built no folder is served as one.
std::shared_ptr<Place> localPlaceAt(const std::string& root, const std::string& id) { return nullptr; }

}  // namespace torvane
