#include "machine/machine_server.h"

#include <arpa/inet.h>

#include <cstring>

#include <string>

#include "accounts/signin.h"
#include "base/http/answers.h"
#include "base/http/request.h"
#include "front/app_serving.h"
#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "live/events.h"
#include "machine/cloud_proxy.h"
#include "machine/credential.h"
#include "machine/framing.h"
#include "machine/hand.h"
#include "machine/local_place.h"
#include "machine/machine_verbs.h"
#include "machine/service_client.h"
#include "places/dot_rules.h"
#include "places/framing.h"
#include "places/refusals.h"
#include "protocol/address.h"
#include "protocol/router.h"

namespace torvane {
namespace {

void notYet(ResponseWriter& w, Request&) { refuse(w, notBuiltYet); }

bool reading(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The host of an Origin that is a URL, port and all; "" when it is none.
std::string_view originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// A place on the service. A live stream of it is cut once the place lands in a folder here, so that the page's
// next stream is served from the folder.
void cloudPlace(ResponseWriter& w, Request& r, const std::string& who) {
  if (!live(r)) return cloudProxy(w, r);
  Context ctx = Context::withCancel(r.ctx);
  // Waiting holds the id's gate until a landing opens it: a gate nobody held would count as open already.
  Signal landed = idGates().wait(who).opened;
  go([ctx, landed] {
    if (select({signalCase(landed), doneCase(ctx)}) == 0) ctx.cancel();
  });
  cloudProxy(w, r, ctx);
  ctx.cancel();
}

void placeRoute(ResponseWriter& w, Request& r) {
  PlaceParts p = placeParts(r.path);
  if (!p.ok) {
    if (reading(r)) return serveFront(w, r);
    return refuse(w, notAllowed);
  }
  r.pathValues["key"] = p.key;
  std::string root = rootOf(p.who);
  if (root.empty()) return cloudPlace(w, r, p.who);
  auto place = localPlaceAt(root, p.who);
  if (!place) return httpError(w, "404 page not found", 404);
  servePlace(w, r, place, p.rest);
}

Mux* makeRoutes() {
  auto* m = new Mux();
  m->handle("/api/", [](ResponseWriter& w, Request& r) { cloudProxy(w, r); });
  m->handle("DELETE /api/login", [](ResponseWriter& w, Request& r) {
    signIn("");
    cloudProxy(w, r);
  });
  // What later work answers: voice and the site list.
  m->handle("POST /api/zull", sameOrigin(runZull));
  m->handle("POST /api/voice/log", notYet);
  m->handle("POST /api/voice/say", sameOrigin(notYet));
  m->handle("GET /api/voice/tongues", sameOrigin([](ResponseWriter& w, Request&) {
    std::vector<std::string> tags = tongues();
    writeJSON(w, nlohmann::json(tags));
  }));
  m->handle("POST /hand", sameOrigin(handAsk));
  m->handle("GET /hand", sameOrigin(handReach));
  m->handle("POST /hand/front", sameOrigin(handFront));
  m->handle("GET /hand/site", sameOrigin(handSite));
  m->handle("POST /hand/{id}", sameOrigin(handAnswer));
  m->handle("GET /.sites", sameOrigin(notYet));
  m->handle("PUT /.sites", sameOrigin(notYet));
  m->handle("POST /.sites", sameOrigin(notYet));
  m->handle("POST /.sites/open", sameOrigin(notYet));
  m->handle("GET /.sites/icon", sameOrigin(notYet));
  m->handle("GET /.me", sameOrigin(serveMe));
  m->handle("POST /{verb}", machineVerb);
  m->handle("/", placeRoute);
  return m;
}

}  // namespace

bool thisMachine(std::string_view host) {
  // The port split off as a host:port pair splits; anything else is taken whole.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      host = host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  constexpr std::string_view tail = ".localhost";
  if (host == "localhost") return true;
  if (host.size() > tail.size() && host.substr(host.size() - tail.size()) == tail) return true;
  std::string text(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(a, loop, 16) == 0) return true;
  return memcmp(a, mapped, 12) == 0 && a[12] == 127;
}

Handler sameOrigin(Handler endpoint) {
  return [endpoint = std::move(endpoint)](ResponseWriter& w, Request& r) {
    if (const std::string* site = r.header.find("Sec-Fetch-Site"); site && *site == "cross-site")
      return refuse(w, notYours);
    endpoint(w, r);
  };
}

void serveMe(ResponseWriter& w, Request& r) {
  auto me = meOf(signedIn());
  if (!me) return httpError(w, "404 page not found", 404);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(*me);
}

const Mux& machineRoutes() {
  static Mux* m = makeRoutes();  // the table never changes after it is made
  return *m;
}

void serveMachine(ResponseWriter& w, Request& r) {
  if (!thisMachine(r.host)) return refuse(w, notYours);

  if (auto [label, framed] = framedHost(r.host); framed) {
    PlaceParts p = placeParts(r.path);
    if (!p.ok || frameLabel(placeScope(p.who, p.rest)) != label || !readsOnly(p.key, p.who, p.rest))
      return httpError(w, "404 page not found", 404);
    markFramed(r);
    return machineRoutes().serve(w, r);
  }

  PlaceParts p = placeParts(r.path);
  bool readOnlyPath = p.ok && readsOnly(p.key, p.who, p.rest);
  if (readOnlyPath && reading(r) && r.header.get("Sec-Fetch-Dest") == "iframe") {
    w.header().set("Location", frameOf(r, p.who, p.rest));
    w.writeHeader(302);
    return;
  }

  // git's credential helper asks here with no Origin; lend keeps its own rules.
  if (r.path == "/credential") return lend(w, r);

  if (const std::string* origin = r.header.find("Origin")) {
    bool framedOrigin = *origin == "null" || framedHost(originHost(*origin)).second;
    if (framedOrigin && reading(r) && readOnlyPath && plainPath(p.rest)) {
      w.header().set("Access-Control-Allow-Origin", "*");
      return machineRoutes().serve(w, r);
    }
  }

  if (!fromThisMachine(w, r)) return;
  std::string token = tokenFromRequest(r);
  if (!token.empty() && r.header.get("Sec-Fetch-Site") == "same-origin") signIn(token);
  machineRoutes().serve(w, r);
}

}  // namespace torvane
