#pragma once
// Custom domains: requests whose Host is a place's own domain go to its site.
#include <functional>
#include <optional>
#include <string>

#include "base/http/request.h"

namespace torvane {

struct DomainPlace {
  std::string owner, name;
};

// The place that a custom domain (port cut off) serves; never the service domain.
std::optional<DomainPlace> domainHost(const std::string& host);
void serveDomain(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name);

// The file a site path names: the first of the path itself, the path joined with "index.html" and the path
// followed by ".html" that isFile passes; none when no candidate does.
std::optional<std::string> domainPath(const std::string& path, const std::function<bool(const std::string&)>& isFile);

}  // namespace torvane
