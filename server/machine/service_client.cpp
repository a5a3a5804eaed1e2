#include "machine/service_client.h"

#include <filesystem>

#include "places/git_files.h"

namespace torvane {

// Without the machine's client every request fails, as a request to an unreachable service does.
CloudAnswer cloudDo(const std::string& folder, const std::string& method, const std::string& path,
                    const std::string& body, const Headers& extra) {
  return {};
}

std::shared_ptr<LocalAccount> localAccountHolding(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) real = folder;
  return localAccountAt(real.parent_path().string());
}

bool zulls(const std::string& folder) {
  return localAccountHolding(folder) != nullptr || !gitConf(folder, "remote \"torvane\"", "url").empty();
}

}  // namespace torvane

namespace torvane {

// Only a machine that signed in to the service holds a token of its own.
std::string signedIn() { return ""; }

}  // namespace torvane
