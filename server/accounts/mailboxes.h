#pragma once
// The mail addresses of places and accounts on the service domain.
#include <map>
#include <string>
#include <string_view>

#include "base/http/headers.h"
#include "places/repos.h"

namespace torvane {

// A local part, account name or chat id fit for an address: a letter, digit, "_" or "-", then letters, digits,
// ".", "_" or "-".
bool mailboxWord(std::string_view s);

// OWNER@DOMAIN for an account space, name.OWNER@DOMAIN (the name lower-cased) for a place; "" when the owner or a
// given name does not fit, so branches and the instance place have none.
std::string zullMailbox(const std::string& owner, const std::string& name);

// The mailbox lines of every ".domains" (the instance place's first, then every account space and place), each
// lower-cased key to its place; a branch line's place is "name@branch" and counts only while the branch's folder
// exists, and a later place overwrites an earlier one.
std::map<std::string, PlaceLoc> servedMailboxes();

// The address a place's letters are sent from: the lowest served mailbox of exactly that place, else its service
// mailbox ("" for the instance place without a mailbox line).
std::string placeMailbox(const std::string& owner, const std::string& name);
// The Reply-To of a letter sent from the address: the service mailbox of the place whose custom mailbox it is;
// "" for service-domain addresses and addresses that no place serves.
std::string replyTo(const std::string& address);

struct MailboxPlace {
  std::string owner, name;
  bool found = false;
};
// The place that a received address reaches, any "+tag" of its local part ignored; the name as it is on disk.
MailboxPlace placeOfMailbox(const std::string& address);
// The chat a received letter answers: the first id of its In-Reply-To and References that is CHAT@service domain.
std::string chatOfLetter(const Headers& header);
// The instance place always; an account space when the account exists; a place when its folder is a place.
bool exists(const std::string& owner, const std::string& name);

}  // namespace torvane
