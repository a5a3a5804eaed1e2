#include "machine/machine_server.h"

#include "base/http/request.h"

namespace torvane {

// Until the machine's routes are built every request is one for nothing.
void serveMachine(ResponseWriter& w, Request& r) { httpError(w, "404 page not found", 404); }

}  // namespace torvane
