#pragma once
#include <string>
#include <vector>

#include "base/http/request.h"

namespace torvane {

// GET /sitemap.xml
void handleSitemap(ResponseWriter& w, Request& r);
// Drops the cached map of served domains after places moved or went.
void domainsChanged();

// The domains (no mailboxes) that the place's ".domains" lines serve, its www. aliases with them: those of its head
// branch first, then those of its other branches, each group in byte order. A branch line counts only while the
// branch's folder exists.
std::vector<std::string> domainsOf(const std::string& owner, const std::string& name);

}  // namespace torvane
