#include "accounts/domains.h"

#include <algorithm>
#include <set>

#include "accounts/people.h"
#include "base/text/strings.h"
#include "places/disk_store.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/walks.h"

namespace torvane {
namespace {

bool serviceSubdomain(const std::string& domain) {
  std::string tail = "." + serviceDomain();
  if (domain.size() <= tail.size() || domain.compare(domain.size() - tail.size(), tail.size(), tail) != 0) return false;
  return domain.substr(0, domain.size() - tail.size()).find('.') == std::string::npos;
}

// The www. name that serves along with a domain; "" for names that have none.
std::string wwwOf(const std::string& domain) {
  if (domain.rfind("www.", 0) == 0 || isEmail(domain) || domain.find('.') == std::string::npos ||
      serviceSubdomain(domain))
    return "";
  return "www." + domain;
}

}  // namespace

void handleSitemap(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }
// No served map is kept yet, so there is nothing to drop.
void domainsChanged() {}
// The rules a domain line must pass (it points here, nobody else serves it) come with the served map.
Err domainsSaid(const std::string& caller, const std::string& owner, const std::string& name,
                const std::map<std::string, std::string>& changes) {
  return Error(notBuiltYet);
}

std::vector<std::string> domainsOf(const std::string& owner, const std::string& name) {
  std::string base = baseOf(name);
  std::string bytes;
  readWhole(lineFile(PlaceLoc{owner, base}, ".domains"), bytes);
  Lines lines = linesOf(bytes);
  std::set<std::string> head, others;
  for (const auto& [key, rest] : lines) {
    if (key.find('@') != std::string::npos) continue;  // a mailbox
    std::string served = rest.empty() ? base : base + "@" + rest;
    if (!rest.empty() && !isDir(placeDir(owner, served))) continue;
    auto& group = placeName(owner, served) == base ? head : others;
    group.insert(key);
    // A line of its own wins over an alias.
    std::string alias = wwwOf(key);
    if (!alias.empty() && !lines.count(alias)) group.insert(alias);
  }
  std::vector<std::string> out(head.begin(), head.end());
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

namespace {

class DomainNews : public PlaceNews {
 public:
  void placesMoved() override { domainsChanged(); }
};

}  // namespace

std::shared_ptr<PlaceNews> domainNews() { return std::make_shared<DomainNews>(); }

}  // namespace torvane
