#pragma once
#include "base/http/request.h"

namespace torvane {

// GET /sitemap.xml
void handleSitemap(ResponseWriter& w, Request& r);

}  // namespace torvane
