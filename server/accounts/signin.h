#pragma once
// Sign-in: codes by mail, tokens and the session cookie.
#include <string>

#include "base/http/request.h"

namespace torvane {

// The request's token: the "zull" cookie of a same-site request without an
// Authorization header, else the password of Basic credentials, else the trimmed
// Authorization header.
std::string tokenFromRequest(const Request& r);

// POST /api/token and /api/login.
void handleRequestToken(ResponseWriter& w, Request& r);
void handleLogin(ResponseWriter& w, Request& r);

// The value of a cookie of the request, "" when absent.
std::string cookieOf(const Request& r, std::string_view name);

}  // namespace torvane
