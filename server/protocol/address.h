#pragma once
// Place paths: /KEY/WHO/REST.
#include <string>
#include <string_view>

namespace torvane {

struct PlaceParts {
  std::string key, who, rest;
  bool ok = false;
};

// A place path has three parts, a key holding "." or "~", and a non-empty WHO:
// /KEY/WHO/ is a place's root and /KEY/WHO is no place path.
PlaceParts placeParts(std::string_view urlPath);
// placeParts(urlPath).ok, without copying the parts.
bool isPlacePath(std::string_view urlPath);

}  // namespace torvane

#include <utility>

namespace torvane {

// The part of an address a shown key is bound to.
std::string placeScope(std::string_view who, std::string_view rest);
// The shown form of a key token for one scope; "" for a text that is no token.
std::string readKey(std::string_view token, std::string_view scope);
// The machine's shown key of a scope, with the key drawn for this process.
std::string machineReadKey(std::string_view scope);
// Draws the machine read key; the start-up calls it once.
void makeMachineReadKey();
// A URL with its place path's key in shown form.
std::string shown(std::string_view url, bool machine);
// The request URL in shown form (path and a "src" query value), "" when nothing changes.
std::string shownOnly(const std::string& path, const std::string& rawQuery, bool machine);
// The holder and word proof a key proves for the scope; both empty when it proves nothing.
std::pair<std::string, std::string> keyHolder(std::string_view key, std::string_view scope);
// The tree path trimmed of "/" at both ends, when it is clean.
std::pair<std::string, bool> cleanTreePath(std::string_view path);

}  // namespace torvane
