/*
 * Fills the machine-dependent parts and installs them; usePlatform works on its own copy, so a
 * caller's named Platform stays usable.
 */
#include "cloud/platform.h"

#include <chrono>
#include <utility>

#include "accounts/smtp.h"
#include "live/events.h"

namespace torvane {

Platform servicePlatform() { return Platform{smtpSend, std::chrono::seconds(25), LocalFolders{}}; }

void usePlatform(Platform platform) {
  setMailSender(std::move(platform.mail));
  setHeartbeat(platform.heartbeat);
  setLocalFolders(std::move(platform.local));
}

}  // namespace torvane
