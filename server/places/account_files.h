#pragma once
// Accounts' own files under the repositories root.
#include <string>

namespace torvane {

// Accounts' own files.
std::string accountFile(const std::string& name);  // ROOT/.users/NAME
bool accountExists(const std::string& name);
std::string emailOf(const std::string& name);
// An e-mail address lower-cased, or the e-mail of the account so named.
std::string mailOf(const std::string& person);
std::string nameFile(const std::string& name);  // ROOT/NAME/.name
std::string fullNameOf(const std::string& name);
std::string knownAs(const std::string& name);
std::string avatarFile(const std::string& name);  // ROOT/NAME/.avatar

}  // namespace torvane
