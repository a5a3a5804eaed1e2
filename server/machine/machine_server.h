#pragma once
// The machine server's one handler: the front rules, then the machine's routes.
#include "base/http/request.h"

namespace torvane {

void serveMachine(ResponseWriter& w, Request& r);

}  // namespace torvane
