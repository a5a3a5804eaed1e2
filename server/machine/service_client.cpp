#include "machine/service_client.h"

namespace torvane {

// Without the machine's client every request fails, as a request to an unreachable service does.
CloudAnswer cloudDo(const std::string& folder, const std::string& method, const std::string& path,
                    const std::string& body, const Headers& extra) {
  return {};
}

std::optional<std::string> meOf(const std::string& token) { return std::nullopt; }

}  // namespace torvane
