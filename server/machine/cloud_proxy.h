#pragma once
// The machine's reverse proxy to the service: the request goes on to the service's host with its own path and
// query, and the answer comes back as it comes, flushed at once so event streams pass through.
#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/task/task.h"

namespace torvane {

void cloudProxy(ResponseWriter& w, Request& r);
// The same under a context of the caller's, which cancelling ends the exchange.
void cloudProxy(ResponseWriter& w, Request& r, const Context& ctx);
// What the proxy does to every answer's headers: the service's Access-Control-* go, and a framed request's page
// keeps its own origin.
void fixAnswer(Headers& h, bool framed);

}  // namespace torvane
