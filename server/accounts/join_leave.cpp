#include "accounts/join_leave.h"

#include <chrono>

#include "accounts/kept.h"
#include "accounts/people.h"
#include "accounts/tokens.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "places/lines.h"

namespace torvane {

std::optional<LetterLink> letterLink(const std::string& kind, std::string_view token) {
  auto fields = signedOf(kind, token);
  if (!fields || fields->size() < 3) return std::nullopt;
  const auto& f = *fields;
  if (!f[0].empty() && f[1].empty()) return std::nullopt;
  if (f.size() > 3 && !young(f[3])) return std::nullopt;
  return LetterLink{f[0], f[1], f[2]};
}

void leave(const std::string& owner, const std::string& name, const std::string& who) {
  PlaceLoc at{owner, name};
  if (roleOf(role(at, who)).first != "view") return;
  if (isEmail(who)) {
    if (auto err = members(at, {{who, ""}}))
      logf("leave %s of %s/%s: %s", who.c_str(), owner.c_str(), name.c_str(), err->text().c_str());
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  editKept(stoppedFile(owner, name), [&](KeptMarks& marks) {
    marks[who] = now;
    return true;
  });
}

void unstop(const std::string& owner, const std::string& name, const std::string& who) {
  editKept(stoppedFile(owner, name), [&](KeptMarks& marks) { return marks.erase(who) > 0; });
}

}  // namespace torvane
