#include "accounts/letters.h"

#include "places/refusals.h"

namespace torvane {

std::string mailFrom() { return ""; }

// Until mail is built no letter is taken, so callers see a failed send.
Err sendLetter(const std::string& fromName, const std::string& from, const std::string& to, const std::string& subject,
               const Letter& letter) {
  return Error(notBuiltYet);
}

}  // namespace torvane
