#pragma once
// The front door: the root dispatch, the certificate question and the manifest.
#include "base/http/request.h"

namespace torvane {

// "/": place paths, git paths, POST /open and the app's own files.
void handleRoot(ResponseWriter& w, Request& r);
// GET /caddy/ask: whether the front server may take a certificate for a domain.
void handleCaddyAsk(ResponseWriter& w, Request& r);
// GET /manifest.webmanifest
void handleManifest(ResponseWriter& w, Request& r);

}  // namespace torvane
