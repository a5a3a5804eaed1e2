#pragma once
// The mail addresses of places and accounts on the service domain.
#include <string>
#include <string_view>

namespace torvane {

// A local part, account name or chat id fit for an address: a letter, digit, "_" or "-", then letters, digits,
// ".", "_" or "-".
bool mailboxWord(std::string_view s);

// OWNER@DOMAIN for an account space, name.OWNER@DOMAIN (the name lower-cased) for a place; "" when the owner or a
// given name does not fit, so branches and the instance place have none.
std::string zullMailbox(const std::string& owner, const std::string& name);

}  // namespace torvane
