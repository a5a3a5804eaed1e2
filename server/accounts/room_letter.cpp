/*
 * Mails the instance's owners when free space runs low, and keeps a marker file so that the
 * warning isn't repeated on every call. The marker holds the free bytes at the last letter and
 * goes once space recovers.
 */
#include "accounts/room_letter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/letters.h"
#include "base/fs/atomic.h"
#include "base/log.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/roles.h"
#include "places/walks.h"

namespace torvane {
namespace {

constexpr int64_t kGiB = 1073741824;
constexpr int64_t kWarnBelow = 50 * kGiB;
constexpr int64_t kClearAbove = 60 * kGiB;

}  // namespace

void warnOfRoom(int64_t freeBytes) {
  if (freeBytes < 0) return;
  std::string marker = reposRoot() + "/.low";
  if (freeBytes > kClearAbove) {
    ::unlink(marker.c_str());
    return;
  }
  // Between the two bounds nothing happens, so space wavering around 50 GiB doesn't remove the
  // marker.
  if (freeBytes >= kWarnBelow) return;
  std::string text = fileText(marker);
  char* end = nullptr;
  long long was = strtoll(text.c_str(), &end, 10);
  bool readable = !text.empty() && end && *end == '\0';
  // With 40 GiB in the marker, 21 free stays quiet and 20 sends again.
  if (readable && was / 2 < freeBytes) return;
  char body[256];
  snprintf(body, sizeof body,
           "torvane's cloud has %lld GB left. when it runs out no one can put anything in it, so make its disk bigger "
           "now.\r\n",
           (long long)(freeBytes / kGiB));
  bool sent = false;
  for (const auto& [person, rest] : listed(PlaceLoc{})) {
    std::string to = mailOf(person);
    if (to.empty() || !mayAt("", "", person, levelOwn)) continue;
    Letter letter;
    letter.text = body;
    if (auto err = sendLetter("torvane", mailFrom(), to, "the cloud is filling up", letter))
      logf("room: the warning to %s did not go: %s", person.c_str(), err->text().c_str());
    else sent = true;
  }
  // Left unwritten when no letter went, so the next call tries again.
  if (sent) writeAtomic(marker, std::to_string(freeBytes), 0644);
}

}  // namespace torvane
