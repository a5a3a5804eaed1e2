#include "accounts/signin.h"

#include "base/text/strings.h"

#include "base/text/base64.h"
#include "places/refusals.h"

namespace torvane {

std::string cookieOf(const Request& r, std::string_view name) {
  for (const auto& line : r.header.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::string pair = trimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string::npos || pair.substr(0, eq) != name) continue;
      std::string value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      auto decoded = unescapeQuery(value);
      return decoded ? *decoded : value;
    }
  }
  return "";
}

std::string tokenFromRequest(const Request& r) {
  std::string auth = r.header.get("Authorization");
  std::string site = r.header.get("Sec-Fetch-Site");
  bool sameSite = !r.header.has("Sec-Fetch-Site") || site == "same-origin" || site == "none";
  if (!r.header.has("Authorization") && sameSite) {
    std::string cookie = cookieOf(r, "zull");
    if (!cookie.empty()) return cookie;
  }
  if (auth.size() > 6 && equalFold(auth.substr(0, 6), "basic ")) {
    auto decoded = base64Decode(trimSpace(auth.substr(6)));
    if (decoded) {
      size_t colon = decoded->find(':');
      if (colon != std::string::npos) return decoded->substr(colon + 1);
    }
  }
  return trimSpace(auth);
}

void handleRequestToken(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }
void handleLogin(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
