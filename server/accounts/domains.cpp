#include "accounts/domains.h"

#include "places/refusals.h"

namespace torvane {

void handleSitemap(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
