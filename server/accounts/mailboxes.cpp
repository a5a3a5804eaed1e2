#include "accounts/mailboxes.h"

#include "accounts/domains.h"
#include "base/fs/read_whole.h"
#include "base/text/strings.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/names.h"
#include "places/walks.h"

namespace torvane {

bool mailboxWord(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              (i > 0 && c == '.');
    if (!ok) return false;
  }
  return true;
}

std::string zullMailbox(const std::string& owner, const std::string& name) {
  if (!mailboxWord(owner) || (!name.empty() && !mailboxWord(name))) return "";
  std::string domain = "@" + serviceDomain();
  return name.empty() ? owner + domain : lowerASCII(name) + "." + owner + domain;
}

std::map<std::string, PlaceLoc> servedMailboxes() {
  std::map<std::string, PlaceLoc> out;
  for (const auto& [key, at] : served()->keys)
    if (key.find('@') != std::string::npos) out.emplace(key, at);
  return out;
}

std::string placeMailbox(const std::string& owner, const std::string& name) {
  PlaceLoc at{owner, name};
  // The map is sorted by key, so the first that fits is the lowest.
  for (const auto& [key, loc] : servedMailboxes())
    if (loc == at && isEmail(key)) return key;
  return zullMailbox(owner, name);
}

std::string replyTo(const std::string& address) {
  std::string lower = lowerASCII(trimSpace(address));
  std::string domain = cutFirst(lower, '@').second;
  if (domain.empty() || domain == serviceDomain()) return "";
  auto served = servedMailboxes();
  auto it = served.find(lower);
  if (it == served.end()) return "";
  return zullMailbox(it->second.owner, baseOf(it->second.name));
}

bool exists(const std::string& owner, const std::string& name) {
  if (owner.empty() && name.empty()) return true;
  if (name.empty()) return accountExists(owner);
  return placeExists(owner, name);
}

MailboxPlace placeOfMailbox(const std::string& address) {
  auto [local, domain] = cutFirst(lowerASCII(address), '@');
  std::string base = cutFirst(local, '+').first;
  bool onService = domain == serviceDomain() && mailboxWord(base);
  auto served = servedMailboxes();
  if (auto it = served.find(base + "@" + domain); it != served.end()) {
    bool custom = domain != serviceDomain();
    if (!custom && !onService) return {};
    const PlaceLoc& at = it->second;
    std::string name = baseOf(at.name);
    return {at.owner, name, exists(at.owner, name) && (!custom || !name.empty())};
  }
  if (!onService) return {};
  if (base.find('.') == std::string::npos) return {base, "", validName(base) && accountExists(base)};
  auto [place, owner] = cutLast(base, '.');
  if (!validName(owner)) return {};
  // Names on disk keep their capitals; the address has none.
  std::string found = place;
  eachPlace(owner, [&](const std::string& name) {
    if (lowerASCII(name) == place) found = name;
  });
  if (!validNamePart(found) || !placeExists(owner, found)) return {};
  return {owner, found, true};
}

std::string chatOfLetter(const Headers& header) {
  std::string tail = "@" + serviceDomain();
  for (const std::string& word : fieldsOf(header.get("In-Reply-To") + " " + header.get("References"))) {
    size_t from = word.find_first_not_of("<>");
    if (from == std::string::npos) continue;
    size_t to = word.find_last_not_of("<>");
    std::string id = word.substr(from, to - from + 1);
    if (id.size() <= tail.size() || id.compare(id.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string chat = id.substr(0, id.size() - tail.size());
    if (mailboxWord(chat)) return chat;
  }
  return "";
}

}  // namespace torvane
