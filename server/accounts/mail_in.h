#pragma once
#include "base/http/request.h"

namespace torvane {

// POST /api/mail
void handleLetters(ResponseWriter& w, Request& r);

}  // namespace torvane
