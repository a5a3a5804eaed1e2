#pragma once
#include "base/http/request.h"

namespace torvane {

// GET /sitemap.xml
void handleSitemap(ResponseWriter& w, Request& r);
// Drops the cached map of served domains after places moved or went.
void domainsChanged();

}  // namespace torvane
