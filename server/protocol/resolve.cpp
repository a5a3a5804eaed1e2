/*
 * Turns a key and a who part into a place opened for the key's person, then steps back to a commit
 * if one is named.
 */
#include "protocol/resolve.h"

#include "places/indexes.h"
#include "places/past_place.h"
#include "places/repos.h"
#include "places/roles.h"
#include "protocol/address.h"

namespace torvane {

PlaceFound resolvePlace(Request& r, const std::string& key, const std::string& who, const std::string& rest) {
  // readerOf reads both values back later, so they are set before any return.
  r.pathValues["key"] = key;
  std::string scope = placeScope(who, rest);
  r.pathValues["scope"] = scope;
  auto [person, proof] = keyHolder(key, scope);

  std::string id = who, commit;
  size_t at = who.find('@');
  // Only a suffix that commitName accepts is split off; otherwise the whole who stays the id.
  if (at != std::string::npos && commitName(who.substr(at + 1))) {
    id = who.substr(0, at);
    commit = who.substr(at + 1);
  }

  PlaceLoc loc;
  bool found;
  if (!id.empty() && id[0] == '@') {
    loc.owner = id.substr(1);
    // placeFor's check of the name, so that no path outside the accounts is ever looked at.
    found = loc.owner.empty() || (placeFor(loc.owner, "", "").found);
  } else {
    auto known = locByID(id);
    found = known.has_value();
    if (known) loc = *known;
  }
  if (!found) return {};

  // An account's space has no name, so a word proof counts only for a named place.
  bool proven = !loc.name.empty() && !proof.empty() && proof == wordProof(loc.owner, loc.name);
  std::shared_ptr<Place> place = placeAt(loc.owner, loc.name, person, proven);
  if (!place) return {};
  if (commit.empty()) return {place, true};
  return pastOf(place, commit);
}

}  // namespace torvane
