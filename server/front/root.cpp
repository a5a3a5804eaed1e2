#include "front/root.h"

#include <nlohmann/json.hpp>

#include "accounts/custom_domains.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "front/app_serving.h"
#include "front/link_cards.h"
#include "front/open.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/address.h"
#include "protocol/git_http.h"
#include "protocol/router.h"

namespace torvane {

// A place path goes to the place resolver and a git path to git; POST /open opens by address; everything else is
// the front: a card's picture, else the app.
void handleRoot(ResponseWriter& w, Request& r) {
  PlaceParts p = placeParts(r.path);
  if (p.ok) return handlePlace(w, r, p.key, p.who, p.rest);
  GitPath g = gitPath(r.path);
  if (g.ok) return serveGit(w, r, g.owner, g.name, g.rest);
  if (g.shaped) return httpError(w, "404 page not found", 404);
  if (r.method == "POST" && r.path == "/open") return handleOpen(w, r);
  if (cardPicture(w, r)) return;
  serveFront(w, r);
}
// Certificates are only for the service's own names and the custom domains places serve, compared as sent.
void handleCaddyAsk(ResponseWriter& w, Request& r) {
  std::string domain = r.query("domain");
  std::string host = domain.substr(0, domain.find(':'));
  std::string service = serviceDomain();
  if (host == service || host == "www." + service || domainHost(host)) {
    w.writeHeader(200);
    return;
  }
  httpError(w, "no such domain", 404);
}
// The manifest of an address is made from its link card, so a place added to a home screen keeps its own name.
void handleManifest(ResponseWriter& w, Request& r) {
  std::string at = trimSlashes(r.query("at"));
  LinkCard card = linkCardFor(at);
  std::string name = card.title.empty() ? "torvane" : card.title;
  std::string_view last = name;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string shortName = last.empty() ? std::string("/") : std::string(last);
  nlohmann::ordered_json m;
  m["display"] = "standalone";
  m["icons"] = nlohmann::ordered_json::array({{{"sizes", "any"}, {"src", card.image}}});
  m["name"] = name;
  m["scope"] = "/";
  m["short_name"] = shortName;
  m["start_url"] = card.title.empty() ? "/" : "/" + at;
  w.header().set("Content-Type", "application/manifest+json");
  w.write(wireLine(m));
}

}  // namespace torvane
