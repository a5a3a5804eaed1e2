#include "machine/local_accounts.h"

namespace torvane {

// Nothing registers local accounts until the machine's account folders are built: no folder is one.
std::shared_ptr<LocalAccount> localAccountAt(const std::string& folder) { return nullptr; }

// Unreachable while no account is registered.
std::optional<Stamps> accountStamps(const LocalAccount& account) { return std::nullopt; }

}  // namespace torvane
