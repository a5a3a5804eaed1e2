#pragma once
// The machine's client of the service.
#include <memory>
#include <optional>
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

// The raw "me" record the service gives for a token; none for an empty or unknown token.
std::optional<std::string> meOf(const std::string& token);

}  // namespace torvane
