#pragma once
#include <string>
#include <vector>

namespace torvane {

// The service's domain and the parts as one clean "/" path (empty parts dropped, a
// trailing "/" of the last part kept); no scheme.
std::string apexAt(const std::vector<std::string>& parts);

}  // namespace torvane
