#include "accounts/cloud_services.h"

#include "places/refusals.h"

namespace torvane {

// The signed requests to the mail service come with their own change; until then no custom domain sends.
Err mayWriteFrom(const std::string&) { return Error(notBuiltYet); }

}  // namespace torvane
