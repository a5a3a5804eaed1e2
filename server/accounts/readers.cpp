#include "accounts/readers.h"

#include <algorithm>

#include "base/text/strings.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {

std::vector<std::string> viewersByMail(const std::string& owner, const std::string& name) {
  std::vector<std::string> out;
  std::set<std::string> people;
  bool peopleRead = false;
  for (const auto& [key, rest] : listed(PlaceLoc{owner, name})) {
    std::string address = lowerASCII(trimSpace(key));
    if (!isEmail(address) || rest != "view" || !mailedElsewhere(address)) continue;
    if (!peopleRead) {
      people = memberEmails(owner, name);
      peopleRead = true;
    }
    if (!people.count(address)) out.push_back(address);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::set<std::string> memberEmails(const std::string& owner, const std::string& name) {
  std::set<std::string> out;
  for (const auto& [person, role] : peopleOf(owner, name)) {
    std::string mail = lowerASCII(trimSpace(emailOf(person)));
    if (!mail.empty()) out.insert(mail);
  }
  return out;
}

bool mailedElsewhere(const std::string& address) {
  if (address.empty()) return false;
  std::string tail = "@" + lowerASCII(serviceDomain());
  std::string a = lowerASCII(address);
  return a.size() < tail.size() || a.compare(a.size() - tail.size(), tail.size(), tail) != 0;
}

}  // namespace torvane
