#include "accounts/domains.h"

#include "places/refusals.h"

namespace torvane {

void handleSitemap(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }
// No served map is kept yet, so there is nothing to drop.
void domainsChanged() {}

}  // namespace torvane
