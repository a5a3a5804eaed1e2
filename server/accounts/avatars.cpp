#include "accounts/avatars.h"

#include "places/refusals.h"

namespace torvane {

void handleGetAvatar(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
