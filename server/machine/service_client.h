#pragma once
// The machine's client of the service.
#include <string>

#include "base/http/headers.h"

namespace torvane {

struct CloudAnswer {
  int status = 0;  // 0 when the request failed
  std::string body;
};

// A request for a local folder's place at the service.
CloudAnswer cloudDo(const std::string& folder, const std::string& method, const std::string& path,
                    const std::string& body, const Headers& extra);

}  // namespace torvane

namespace torvane {

// The machine's signed-in person's token; "" when nobody is signed in (always on the service).
std::string signedIn();

}  // namespace torvane
