#include "front/root.h"

#include "accounts/custom_domains.h"
#include "front/open.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/address.h"
#include "protocol/git_http.h"
#include "protocol/router.h"

namespace torvane {

// A place path goes to the place resolver and a git path to git; POST /open and the
// app's own files come with the front door.
void handleRoot(ResponseWriter& w, Request& r) {
  PlaceParts p = placeParts(r.path);
  if (p.ok) return handlePlace(w, r, p.key, p.who, p.rest);
  GitPath g = gitPath(r.path);
  if (g.ok) return serveGit(w, r, g.owner, g.name, g.rest);
  if (g.shaped) return httpError(w, "404 page not found", 404);
  if (r.method == "POST" && r.path == "/open") return handleOpen(w, r);
  refuse(w, notBuiltYet);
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
void handleManifest(ResponseWriter& w, Request& r) { refuse(w, notBuiltYet); }

}  // namespace torvane
