#pragma once
// Place paths: /KEY/WHO/REST.
#include <string>
#include <string_view>

namespace torvane {

struct PlaceParts {
  std::string key, who, rest;
  bool ok = false;
};

// A place path has three parts, a key holding "." or "~", and a non-empty WHO:
// /KEY/WHO/ is a place's root and /KEY/WHO is no place path.
PlaceParts placeParts(std::string_view urlPath);

}  // namespace torvane
