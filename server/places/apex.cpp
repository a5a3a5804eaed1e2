#include "places/apex.h"

#include "base/http/mux.h"
#include "places/repos.h"

namespace torvane {

std::string apexAt(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& p : parts)
    if (!p.empty()) path += "/" + p;
  std::string clean = path.empty() ? "" : cleanPath(path);
  if (!clean.empty() && clean.back() == '/') clean.pop_back();
  // Only the last part's own trailing "/" stays: it tells a folder from a file.
  if (!parts.empty() && !parts.back().empty() && parts.back().back() == '/') clean += '/';
  return serviceDomain() + clean;
}

}  // namespace torvane
