#include "places/apex.h"

#include "base/http/mux.h"
#include "places/repos.h"

namespace torvane {

std::string apexAt(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& p : parts)
    if (!p.empty()) path += "/" + p;
  if (path.empty()) return serviceDomain();
  // cleanPath keeps a trailing slash of the last part.
  return serviceDomain() + cleanPath(path);
}

}  // namespace torvane
