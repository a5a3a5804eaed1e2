/*
 * Turns away clients that post too often and works out the page to show after a post; a refused
 * request is already answered, so its caller must write nothing more.
 */
#include "accounts/post_limit.h"

#include "accounts/signin.h"

namespace torvane {

Limiter& postLimiter() {
  static Limiter limiter(std::chrono::minutes(10), 10);
  return limiter;
}

bool postsRefused(ResponseWriter& w, const Request& r, Limiter::Clock::time_point now) {
  if (postLimiter().allow(clientIP(r), now)) return false;
  w.header().set("Retry-After", "600");
  httpError(w, "too many posts from here, try again later", 429);
  return true;
}

std::string postedTo(const Request& r, const std::string& sheet, const PostedForm& form) {
  UrlParts page;
  page.path = r.escapedPath();
  if (!page.path.empty() && page.path.back() == '/') page.path.pop_back();
  // For the sheet "a/b" a post to "/p/a/b" leaves "/p/", the fallback when no Referer from the
  // same host came along.
  std::string tail = escapePathText(sheet);
  if (page.path.size() >= tail.size() && page.path.compare(page.path.size() - tail.size(), tail.size(), tail) == 0)
    page.path.erase(page.path.size() - tail.size());
  UrlParts came;
  std::string referer = r.header.get("Referer");
  if (!referer.empty() && parseUrl(referer, came) && came.hasHost && came.host == r.host && !came.path.empty())
    page = came;
  page.fragment = "sent";
  page.hasFragment = true;
  std::string then = form.first("then");
  UrlParts to;
  // A "then" with a scheme, a host or a leading "//" would lead to another site, and browsers may
  // read a backslash as a slash.
  if (!then.empty() && parseUrl(then, to) && to.scheme.empty() && !to.hasHost && to.path.rfind("//", 0) != 0 &&
      then.find('\\') == std::string::npos)
    return resolveUrl(page, to).text();
  return page.text();
}

}  // namespace torvane
