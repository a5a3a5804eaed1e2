#include "front/root.h"

#include "places/refusals.h"

namespace torvane {

void handleRoot(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }
void handleCaddyAsk(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }
void handleManifest(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
