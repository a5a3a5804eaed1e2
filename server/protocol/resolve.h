#pragma once
// From the three parts of a place path to the place that serves it: the key's person, the who part's place, and a
// past place when the who part names a commit.
#include <string>

#include "base/http/request.h"
#include "places/place.h"

namespace torvane {

// Steps of handlePlace up to the router: sets the request's "key" and "scope" path values and gives the place
// for the key's person; not found for a missing place, account, branch or commit.
PlaceFound resolvePlace(Request& r, const std::string& key, const std::string& who, const std::string& rest);

}  // namespace torvane
