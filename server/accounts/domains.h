#pragma once
// The domains places serve.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/result.h"
#include "places/news.h"

namespace torvane {

// GET /sitemap.xml
void handleSitemap(ResponseWriter& w, Request& r);
// Drops the cached map of served domains after places moved or went.
void domainsChanged();
// A caller's changes of a place's ".domains" lines, key to the whole new line ("" removes it), from the share
// endpoint and from whole-file writes.
Err domainsSaid(const std::string& caller, const std::string& owner, const std::string& name,
                const std::map<std::string, std::string>& changes);

// The domains (no mailboxes) that the place's ".domains" lines serve, its www. aliases with them: those of its head
// branch first, then those of its other branches, each group in byte order. A branch line counts only while the
// branch's folder exists.
std::vector<std::string> domainsOf(const std::string& owner, const std::string& name);

// The listener that makes the served domains again when places are renamed or deleted.
std::shared_ptr<PlaceNews> domainNews();

}  // namespace torvane
