#pragma once
// What the program takes from the machine it runs on, gathered in one place: how letters leave, how often an idle
// stream beats, and what the machine side knows of local folders. Each layer keeps its own narrow seam; this is
// the one way the program and the tests fill them.
#include "accounts/letters.h"
#include "base/task/task.h"
#include "places/disk_store.h"

namespace torvane {

struct Platform {
  MailSender mail;
  Clock::duration heartbeat{};
  LocalFolders local;
};

// The service's: letters over SMTP, a beat every 25 s, no local folders.
Platform servicePlatform();
// Hands each part to the layer that uses it. The start-up uses the service's; a test puts in its own after.
void usePlatform(Platform platform);

}  // namespace torvane
