#include "accounts/mailboxes.h"

#include "base/text/strings.h"
#include "places/repos.h"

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

}  // namespace torvane
