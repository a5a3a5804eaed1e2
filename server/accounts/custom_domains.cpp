#include "accounts/custom_domains.h"

#include "places/refusals.h"

namespace torvane {

// No place serves a domain until the served map of the places' domains is kept.
std::optional<DomainPlace> domainHost(const std::string& host) { return std::nullopt; }

void serveDomain(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name) {
  refuse(w, notBuiltYet);
}

}  // namespace torvane
