#pragma once
// The machine server's one handler: the front rules, then the machine's routes.
#include <string_view>

#include "base/http/mux.h"
#include "base/http/request.h"

namespace torvane {

void serveMachine(ResponseWriter& w, Request& r);

// Whether a Host value names this machine: localhost, a name under ".localhost", or a loopback address; case
// counts.
bool thisMachine(std::string_view host);
// A cross-site fetch of the endpoint is 403 "not yours"; anything else reaches it.
Handler sameOrigin(Handler endpoint);
// GET /.me: the service's "me" record of the signed-in person.
void serveMe(ResponseWriter& w, Request& r);
// The machine's routes, made on first use and the same for the life of the process.
const Mux& machineRoutes();

}  // namespace torvane
