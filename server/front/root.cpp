#include "front/root.h"

#include "places/refusals.h"
#include "protocol/address.h"
#include "protocol/router.h"

namespace torvane {

// A place path goes to the place resolver; git paths, POST /open and the app's own
// files come with the front door.
void handleRoot(ResponseWriter& w, Request& r) {
  PlaceParts p = placeParts(r.path);
  if (p.ok) return handlePlace(w, r, p.key, p.who, p.rest);
  refuse(w, notBuiltYet);
}
void handleCaddyAsk(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }
void handleManifest(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
