/*
 * Splits place paths into their parts, and swaps the key in a URL for a shown key that is bound to
 * one scope. shown takes the path apart with placeParts, gets the scope from placeScope, and puts
 * in a key from readKey or machineReadKey; shownOnly does this for a whole request. keyHolder goes
 * the other way, from a key and a scope to the holder it proves.
 */
#include "protocol/address.h"

namespace torvane {

namespace {

// The three parts where they lie in the path; false when it is no place path.
bool partsIn(std::string_view p, std::string_view& key, std::string_view& who, std::string_view& rest) {
  // "/k.m/ann/site/a.txt" gives key "k.m", who "ann" and rest "site/a.txt". The views point into
  // the caller's text, so they last no longer than it does.
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  size_t a = p.find('/');
  if (a == std::string_view::npos) return false;
  size_t b = p.find('/', a + 1);
  if (b == std::string_view::npos) return false;
  key = p.substr(0, a), who = p.substr(a + 1, b - a - 1), rest = p.substr(b + 1);
  return key.find_first_of(".~") != std::string_view::npos && !who.empty();
}

}  // namespace

PlaceParts placeParts(std::string_view p) {
  std::string_view key, who, rest;
  if (!partsIn(p, key, who, rest)) return {};
  return {std::string(key), std::string(who), std::string(rest), true};
}

bool isPlacePath(std::string_view p) {
  std::string_view key, who, rest;
  return partsIn(p, key, who, rest);
}

}  // namespace torvane

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "accounts/tokens.h"
#include "base/http/request.h"
#include "base/text/base64.h"

namespace torvane {
namespace {
// Empty until makeMachineReadKey has run, which must come before any machineReadKey. Held by a
// reference to a heap string, it is never destroyed at exit.
std::string& machineKey = *new std::string();

// The first n segments of rest that a "/" follows, joined by "/".
std::string leadingSegments(std::string_view rest, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    out += "/" + std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  return out;
}
}  // namespace

// Who "@" with rest "ann/site/x.txt" gives "@/ann/site"; who "@ann" with "site/x.txt" gives
// "@ann/site". A last segment with no "/" after it is not counted, so "@" with "ann/site" gives
// just "@/ann".
std::string placeScope(std::string_view who, std::string_view rest) {
  if (who == "@") return "@" + leadingSegments(rest, 2);
  if (!who.empty() && who[0] == '@') return std::string(who) + leadingSegments(rest, 1);
  return std::string(who);
}

std::string readKey(std::string_view token, std::string_view scope) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return "";
  auto mac = base64URLDecode(token.substr(dot + 1));
  if (!mac) return "";
  // The token's signature goes only into the hash, so the shown key does not reveal it, and
  // another scope gives another digest.
  std::string scoped = *mac + std::string(1, '\0') + std::string(scope);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(scoped.data()), scoped.size(), digest);
  return std::string(token.substr(0, dot)) + "~" +
         base64URLEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

void makeMachineReadKey() {
  machineKey.assign(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(machineKey.data()), 32) != 1) abort();
}

std::string machineReadKey(std::string_view scope) { return "~" + base64URLEncode(hmacOf(machineKey, {scope})); }

std::string shown(std::string_view url, bool machine) {
  std::string_view front, path = url;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t slash = url.find('/', scheme + 3);
    front = url.substr(0, slash == std::string_view::npos ? url.size() : slash);
    path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  PlaceParts p = placeParts(path);
  if (!p.ok) return std::string(url);
  std::string scope = placeScope(p.who, p.rest);
  std::string key;
  // The machine replaces whatever key is there. Otherwise a key without "." is already in shown
  // form, and the URL stays as it is.
  if (machine) key = machineReadKey(scope);
  else if (p.key.find('.') == std::string::npos) return std::string(url);
  else key = readKey(p.key, scope);
  return std::string(front) + "/" + key + "/" + p.who + "/" + p.rest;
}

std::string shownOnly(const std::string& path, const std::string& rawQuery, bool machine) {
  std::string before = escapePathText(path) + (rawQuery.empty() ? "" : "?" + rawQuery);
  std::string out = escapePathText(shown(path, machine));
  std::string query = rawQuery;
  auto values = parseQuery(rawQuery);
  auto src = values.find("src");
  // Only the first "src" value is rewritten, and in the non-machine form whatever the caller asked
  // for. A query without one keeps its exact text.
  if (src != values.end() && !src->second.empty() && !src->second[0].empty()) {
    src->second[0] = shown(src->second[0], false);
    query = encodeQuery(values);
  }
  if (!query.empty()) out += "?" + query;
  return out == before ? "" : out;
}

std::pair<std::string, std::string> keyHolder(std::string_view key, std::string_view scope) {
  // A key holding "~" is checked against the scope; one without it, or "~" alone, is checked with
  // no scope.
  std::optional<std::vector<std::string>> fields;
  if (key == "~" || key.find('~') == std::string_view::npos) fields = signedOf("key", key);
  else fields = signedOf("key", key, std::string(scope));
  if (!fields || fields->size() != 3 || !young((*fields)[2])) return {"", ""};
  return {(*fields)[0], (*fields)[1]};
}

std::pair<std::string, bool> cleanTreePath(std::string_view path) {
  size_t a = path.find_first_not_of('/');
  if (a == std::string_view::npos) return {"", false};
  std::string p(path.substr(a, path.find_last_not_of('/') - a + 1));
  if (p.find_first_of("\t\n") != std::string::npos) return {"", false};
  // The added slashes let one search find ".." at the start, middle or end, while a name such as
  // "a..b" passes.
  if (("/" + p + "/").find("/../") != std::string::npos) return {"", false};
  return {p, true};
}

}  // namespace torvane
