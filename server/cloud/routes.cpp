/*
 * Maps request paths to handlers and wraps them with the checks that come before. cloudHandlers
 * collects the real handlers and routes ties each to a pattern, so another set can be put behind
 * the same table. Each wrapper takes a handler and returns a new one that either answers itself or
 * passes the request on. serveCloud puts domained outside withCORS, so a custom domain's request
 * is answered before the cross-origin headers and the table come into play.
 */
#include "cloud/routes.h"

#include "accounts/avatars.h"
#include "accounts/custom_domains.h"
#include "accounts/domains.h"
#include "accounts/join_leave.h"
#include "accounts/mail_in.h"
#include "accounts/signin.h"
#include "front/root.h"
#include "live/voice.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/address.h"

namespace torvane {

CloudHandlers cloudHandlers() {
  CloudHandlers h;
  h.requestToken = handleRequestToken;
  h.login = handleLogin;
  h.voiceEnd = handleVoiceEnd;
  h.voiceEar = handleVoiceEar;
  h.voiceMouth = handleVoiceMouth;
  h.letters = handleLetters;
  h.letterLink = byLetter;
  h.avatar = handleGetAvatar;
  h.sitemap = handleSitemap;
  h.caddyAsk = handleCaddyAsk;
  h.manifest = handleManifest;
  h.root = handleRoot;
  return h;
}

std::shared_ptr<Mux> routes(const CloudHandlers& h) {
  auto mux = std::make_shared<Mux>();
  mux->handle("POST /api/token", h.requestToken);
  mux->handle("/api/login", h.login);
  mux->handle("POST /api/voice/end", authed(h.voiceEnd));
  mux->handle("POST /api/voice/ear", authed(h.voiceEar));
  mux->handle("POST /api/voice/mouth", authed(h.voiceMouth));
  mux->handle("POST /api/mail", h.letters);
  // letterLink is called while the table is built, once for each kind, so it must be set by then;
  // an empty one throws here.
  mux->handle("/api/join/{token}", h.letterLink("join"));
  mux->handle("/api/leave/{token}", h.letterLink("leave"));
  mux->handle("GET /api/users/{name}/avatar", h.avatar);
  mux->handle("GET /sitemap.xml", h.sitemap);
  // Unknown API paths get a refusal here and do not fall to the root handler.
  mux->handle("/api/", [](ResponseWriter& w, Request&) { refuse(w, noSuchPath); });
  mux->handle("GET /caddy/ask", h.caddyAsk);
  mux->handle("GET /manifest.webmanifest", h.manifest);
  mux->handle("/", h.root);
  return mux;
}

std::string hostOnly(std::string_view host) {
  // A bracketed IPv6 host loses brackets and port: "[::1]:3000" gives "::1". Without a closing
  // bracket the text is returned whole.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  // Only a single colon marks a port: "example.com:3000" is cut, while a bare "::1" stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

Handler domained(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (auto place = domainHost(hostOnly(r.host))) return serveDomain(w, r, place->owner, place->name);
    next(w, r);
  };
}

Handler withCORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string& p = r.path;
    bool cors = isPlacePath(p) || p == "/open" || p.rfind("/api/", 0) == 0;
    if (cors) {
      Headers& h = w.header();
      // Set before the handler runs, so that its error answers carry them too.
      h.set("Access-Control-Allow-Origin", "*");
      h.set("Access-Control-Allow-Headers", "content-type, authorization, range, last-event-id, typed");
      h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, MOVE, OPTIONS");
      // A preflight ends here with 204 and does not reach authed, which would demand a sign-in.
      if (r.method == "OPTIONS") {
        w.writeHeader(204);
        return;
      }
    }
    next(w, r);
  };
}

Handler authed(AccountHandler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    auto account = accountByToken(tokenFromRequest(r));
    if (!account) return httpError(w, "sign in first", 401);
    h(w, r, *account);
  };
}

Handler byLetter(const std::string& kind) {
  // kind is captured by value because the handler outlives this call; the token comes from the
  // {token} part of the matched path.
  return [kind](ResponseWriter& w, Request& r) { answerLetterLink(w, r, kind, r.pathValue("token")); };
}

}  // namespace torvane
