#pragma once
// What every form post passes first, the limit per client address, and where its browser goes afterwards.
#include <string>

#include "base/http/forms.h"
#include "base/http/request.h"
#include "live/limiter.h"

namespace torvane {

// At most 10 form posts per client address in any 10 minutes: posts into sheets and asks for letters alike.
Limiter& postLimiter();
// True when the client has posted too often: it has answered 429 with Retry-After 600. Else the post is counted.
bool postsRefused(ResponseWriter& w, const Request& r, Limiter::Clock::time_point now = Limiter::Clock::now());
// The page a post to the sheet came from, with the fragment "sent", or where the form's "then" points on the same
// site.
std::string postedTo(const Request& r, const std::string& sheet, const PostedForm& form);

}  // namespace torvane
