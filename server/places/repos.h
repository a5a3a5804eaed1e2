#pragma once
// The repositories root and the in-memory indexes of accounts.
#include <optional>
#include <string>

namespace torvane {

// Sets the root from TORVANE_REPOS_DIR (default "./data/repos"), made absolute, keeps
// TORVANE_PUBLIC_IP, and makes ROOT/.users. Failures are ignored.
void initPaths();
const std::string& reposRoot();
const std::string& publicIP();

// Session token to account name, behind its own read-write lock.
class TokenIndex;
TokenIndex& tokenIndex();
// Lower-cased e-mail address to account name.
class EmailIndex;
EmailIndex& emailIndex();

std::optional<std::string> accountByToken(const std::string& token);
std::string lowerEmail(const std::string& address);
std::string accountByEmail(const std::string& address);

// Made by the package start-up before any mode runs.
void makeAccountIndexes();

}  // namespace torvane
