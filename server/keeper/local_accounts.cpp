#include "keeper/local_accounts.h"

#include <filesystem>

#include "places/git_files.h"

namespace torvane {

// Nothing registers local accounts until the machine's account folders are built: no folder is one.
std::shared_ptr<LocalAccount> localAccountAt(const std::string& folder) { return nullptr; }

// Unreachable while no account is registered.
std::optional<Stamps> accountStamps(const LocalAccount& account) { return std::nullopt; }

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
