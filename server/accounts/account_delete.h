#pragma once
// Held names and the two-step deletion of an account.
#include <string>

#include "base/result.h"

namespace torvane {

// An account of that name exists; new accounts never take a held name.
bool nameHeld(const std::string& name);

// The two steps of deleting an account: without a code, mails one (202 "a code went to
// your email"); with the right code, removes the account. Refused while it holds places,
// without an e-mail address, or when the typed name is not the account's.
Err askDeleteAccount(const std::string& name, const std::string& typed, const std::string& code);

// Removes the account: its lines elsewhere, its folder, its files and index entries.
// The caller holds the token-index lock for writing.
void deleteAccount(const std::string& name);

}  // namespace torvane
