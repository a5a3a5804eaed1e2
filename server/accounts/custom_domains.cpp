#include "accounts/custom_domains.h"

#include "places/refusals.h"

namespace torvane {

// No place serves a domain until the served map of the places' domains is kept.
std::optional<DomainPlace> domainHost(const std::string& host) { return std::nullopt; }

void serveDomain(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name) {
  refuse(w, notBuiltYet);
}

std::optional<std::string> domainPath(const std::string& path, const std::function<bool(const std::string&)>& isFile) {
  std::string index = path.empty() || path.back() == '/' ? path + "index.html" : path + "/index.html";
  for (const std::string& candidate : {path, index, path + ".html"})
    if (isFile(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace torvane
