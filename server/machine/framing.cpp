/*
 * Gives each place scope its own host name under .localhost and recognizes such hosts when
 * requests come in. frameOf builds the address from frameLabel, and framedHost takes the label
 * back out of a Host value. The label is a one-way digest, so it can be compared with a scope's
 * label but not turned back into the scope. Two further checks cover a request's Origin and
 * whether a key only reads.
 */
#include "machine/framing.h"

#include <openssl/sha.h>

#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "places/refusals.h"
#include "protocol/address.h"

namespace torvane {
namespace {

// The port of a Host value, "" when it has none.
std::string_view portOf(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  // In "[::1]" the last colon lies inside the brackets, so there is no port; "[::1]:80" gives
  // "80".
  if (host.find(']', colon) != std::string_view::npos) return {};
  if (host[0] != '[' && host.find(':') != colon) return {};  // a bare IPv6 address
  return host.substr(colon + 1);
}

}  // namespace

// Uses the first 16 digest bytes, 128 bits, at five bits a letter: 25 letters and 3 bits over,
// which the last line pads to a 26th. That fits the 63-character limit of a host label, and
// lowercase letters survive hosts being lowercased.
std::string frameLabel(std::string_view scope) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(scope.data()), scope.size(), digest);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (int i = 0; i < 16; i++) {
    // Old bits shifted off the top don't matter: at most 12 are still unread.
    bits = (bits << 8) | digest[i];
    held += 8;
    while (held >= 5) {
      held -= 5;
      out += letters[(bits >> held) & 31];
    }
  }
  if (held > 0) out += letters[(bits << (5 - held)) & 31];
  return out;
}

std::pair<std::string, bool> framedHost(std::string_view host) {
  if (machineURL().empty()) return {"", false};
  std::string_view port = portOf(host);
  // A bare trailing colon is cut too. "abc.localhost:8080" gives "abc", while "localhost" and
  // "a.b.localhost" are not framed hosts.
  if (!port.empty() || (!host.empty() && host.back() == ':')) host = host.substr(0, host.rfind(':'));
  constexpr std::string_view tail = ".localhost";
  if (host.size() <= tail.size() || host.substr(host.size() - tail.size()) != tail) return {"", false};
  std::string_view label = host.substr(0, host.size() - tail.size());
  if (label.find('.') != std::string_view::npos) return {"", false};
  return {std::string(label), true};
}

std::string frameOf(const Request& r, const std::string& who, const std::string& rest) {
  std::string url = r.tls ? "https://" : "http://";
  url += frameLabel(placeScope(who, rest)) + ".localhost";
  std::string_view port = portOf(r.host);
  // The port, path and query are kept, so the framed address reaches the same server and page.
  if (!port.empty()) url += ":" + std::string(port);
  url += r.escapedPath();
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  return url;
}

// A request without an Origin passes. On false the refusal is already written, so the caller must
// not answer again.
bool fromThisMachine(ResponseWriter& w, const Request& r) {
  std::string origin = r.header.get("Origin");
  if (origin.empty() || origin == (r.tls ? "https://" : "http://") + r.host) return true;
  refuse(w, notYours);
  return false;
}

// "~" alone and keys without "~" are not read-only keys. For other keys, a who with no local root
// answers true; one with a root answers true only for the read key of this very scope.
bool readsOnly(const std::string& key, const std::string& who, const std::string& rest) {
  if (key == "~" || key.find('~') == std::string::npos) return false;
  if (rootOf(who).empty()) return true;
  return key == machineReadKey(placeScope(who, rest));
}

}  // namespace torvane
