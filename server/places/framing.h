#pragma once
// Pages framed in the app: a framed copy keeps an origin of its own per key scope.
#include "base/http/request.h"

namespace torvane {

// The request came to a framed host of the machine server; never on the service.
bool isFramed(const Request& r);
void markFramed(Request& r);

}  // namespace torvane
