#pragma once
// The domains places serve.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/result.h"
#include "places/news.h"
#include "places/repos.h"

namespace torvane {

// GET /sitemap.xml
void handleSitemap(ResponseWriter& w, Request& r);
// Drops the cached map of served domains: the next look builds it again from every ".domains".
void domainsChanged();
// A caller's changes of a place's ".domains" lines, key to the whole new line ("" removes it), from the share
// endpoint and from whole-file writes. Mailbox lines are the owner's alone.
Err domainsSaid(const std::string& caller, const std::string& owner, const std::string& name,
                const std::map<std::string, std::string>& changes);
// The changes written through the line writer with domainsMoved as its guard; the served map is dropped after.
Err redomains(const PlaceLoc& at, const std::map<std::string, std::string>& changes);
// The guard of every ".domains" write: every new or changed line of the new text is judged; removed lines pass.
Err domainsMoved(const std::string& owner, const std::string& name, std::string_view oldBytes,
                 std::string_view newText);

// Every served domain, www. alias and mailbox, to the place that serves it (a branch line's name carries
// "@BRANCH"), and each place's keys by its owner and base name.
struct ServedMap {
  std::map<std::string, PlaceLoc> keys;
  std::map<PlaceLoc, std::vector<std::string>> byPlace;
};
// The map, built on first use after a change and kept; a later place overwrites an earlier one for the same key,
// and a line always wins over an alias.
std::shared_ptr<const ServedMap> served();
// The same map as this thread last saw it, while no change came since: every request asks it whether its host is
// served, and so shares no lock or count with the other threads. Valid until this thread asks again.
const ServedMap& servedHere();

// The domains (no mailboxes) that the place's ".domains" lines serve, its www. aliases with them: those of its head
// branch first, then those of its other branches, each group in byte order. A branch line counts only while the
// branch's folder exists.
std::vector<std::string> domainsOf(const std::string& owner, const std::string& name);

// Syntax alone: letters, digits, "." and "-", at most 253 of them, a dot inside and none doubled, not the
// service domain nor its www name.
bool validDomain(const std::string& domain);
// A word without a dot, ".", and the service domain.
bool serviceSubdomain(const std::string& domain);
// The www. name that serves along with a domain; "" for www. names, mailboxes, dotless names and service
// subdomains.
std::string wwwOf(const std::string& domain);
// Whether the owner's places may take the domain: a service subdomain WORD.DOMAIN is refused for a WORD with a
// dot or reserved, free while no account is named WORD, and else only the account's own.
bool subdomainAllowed(const std::string& owner, const std::string& domain);
// Whether the domain's addresses, asked of the fixed resolver (TORVANE_DNS_RESOLVER) within 2 s, hold the
// service's public address (TORVANE_PUBLIC_IP); false when that is unset or the lookup fails.
bool domainPointsHere(const std::string& domain);

// The listener that makes the served domains again when places are renamed or deleted.
std::shared_ptr<PlaceNews> domainNews();

}  // namespace torvane
