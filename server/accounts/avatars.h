#pragma once
#include "base/http/request.h"

namespace torvane {

// GET /api/users/{name}/avatar
void handleGetAvatar(ResponseWriter& w, Request& r);

}  // namespace torvane
