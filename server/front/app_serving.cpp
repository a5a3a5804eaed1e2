/*
 * Answers a request by trying three things in turn: a redirect back into the place page it came
 * from, a stored app file, and last the app shell. The first two write nothing when they return
 * false, which lets the next one start a fresh answer. The shell may get the address's link card
 * written into it in memory, and may wait for the home signal, the one piece of state kept here.
 */
#include "front/app_serving.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <optional>

#include "base/app_files.h"
#include "base/http/content.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "front/link_cards.h"
#include "places/repos.h"
#include "protocol/address.h"

namespace torvane {

namespace {

// Set before the server takes requests and never changed after, so it is read without a lock.
std::optional<Signal> homeReady;

// Text without the marker stays as it was. writeCard ignores the answer, so a shell lacking one of
// the tags goes out without that piece.
bool replaceFirst(std::string& text, std::string_view what, std::string_view with) {
  size_t at = text.find(what);
  if (at == std::string::npos) return false;
  text.replace(at, what.size(), with);
  return true;
}

// Puts both arguments in as they are, so the caller escapes the href first.
std::string linkElement(const std::string& rel, const std::string& href) {
  return "<link rel=\"" + rel + "\" href=\"" + href + "\">";
}

// The shell written for the address P: its title, noscript heading, tags, manifest and touch icon.
void writeCard(std::string& page, const std::string& p) {
  LinkCard card = linkCardFor(p);
  if (!card.title.empty()) {
    std::string t = htmlEscape(card.title);
    replaceFirst(page, "<title>zull</title>", "<title>" + t + "</title>");
    replaceFirst(page, "</body>", "<noscript><main><h1>" + t + "</h1></main></noscript></body>");
  }
  replaceFirst(page, "</head>",
               card.meta + linkElement("manifest", "/manifest.webmanifest?at=" + queryEscape("/" + p)) +
                   linkElement("apple-touch-icon", htmlEscape(card.image)) + "</head>");
}

}  // namespace

void setHomeReady(Signal ready) { homeReady = std::move(ready); }

bool backInPlace(ResponseWriter& w, Request& r) {
  std::string from = r.header.get("Referer");
  auto referer = boost::urls::parse_uri_reference(from);
  // Host and port must both match the request's, so a Referer from another host never causes a
  // redirect.
  if (!referer || std::string_view(referer->encoded_host_and_port()) != r.host) return false;
  if (r.method != "GET") return false;
  PlaceParts page = placeParts(std::string_view(referer->encoded_path()));
  if (!page.ok) return false;
  // A request for /a.png?x=1 from a page under /KEY/WHO goes to /KEY/WHO/a.png?x=1.
  std::string to = "/" + page.key + "/" + page.who + r.escapedPath();
  if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
  w.header().set("Location", to);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(307);
  w.write("<a href=\"" + htmlEscape(to) + "\">Temporary Redirect</a>.\n\n");
  return true;
}

bool zullAsset(ResponseWriter& w, Request& r) {
  if (r.path == "/") return false;
  std::string name = r.path.substr(1);
  auto bytes = appFiles().read(name);
  if (!bytes) return false;
  Headers& h = w.header();
  // Files under these two folders may be kept for a year without asking again; other files are
  // rechecked against the ETag.
  bool library = r.path.rfind("/vendor/pdfjs/", 0) == 0 || r.path.rfind("/vendor/model-viewer/", 0) == 0;
  h.set("Cache-Control", library ? "public, max-age=31536000, immutable" : "no-cache");
  if (r.path == "/views/seal.js") h.set("Content-Security-Policy", "default-src 'none'; script-src blob:");
  h.set("ETag", "\"" + shortHash(*bytes, 12) + "\"");
  StringContent src(*bytes);
  serveContent(w, r, name, src);
  return true;
}

void serveFront(ResponseWriter& w, Request& r) {
  if (backInPlace(w, r) || zullAsset(w, r)) return;
  auto page = appFiles().read("index.html");
  if (!page) return httpError(w, "404 page not found", 404);
  // Cards are the service's: the machine serves the shell as it is stored.
  if (!reposRoot().empty()) writeCard(*page, trimSlashes(r.path));
  // The wait's result is not looked at: the shell goes out whether the signal came or the time ran
  // out.
  if (homeReady) homeReady->waitUntil(Clock::now() + std::chrono::seconds(10));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  w.write(*page);
}

}  // namespace torvane
