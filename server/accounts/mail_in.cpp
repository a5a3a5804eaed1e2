#include "accounts/mail_in.h"

#include "places/refusals.h"

namespace torvane {

void handleLetters(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
