#pragma once
// The cloud's own mail services: sending identities of custom mail domains and the bucket received letters land in.
#include <string>

#include "base/result.h"

namespace torvane {

// Whether a place may send from a mailbox at its custom domain: none when the mail service has verified the
// domain, else the refusal that says what to set up.
Err mayWriteFrom(const std::string& domain);

}  // namespace torvane
