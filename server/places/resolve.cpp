/*
 * Finds the place a request names and hands it to servePlace, or answers 404. The name is "@" and
 * an owner, or a place id that may carry "@" and a commit. With a commit the place is wrapped: its
 * files come from a RefStore at that commit, while the wrapped place still decides who may look.
 */
#include "places/resolve.h"

#include "protocol/router.h"

#include "accounts/roles.h"
#include "places/disk_store.h"
#include "places/git_runner.h"
#include "places/refusals.h"
#include "protocol/address.h"

namespace torvane {

// Takes full hashes alone, so a shorter one after "@" is left to be read as a branch name.
bool commitName(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool PastPlace::may(const std::string& path, int level) {
  // Edit and own are refused to everyone, the owner included, since a commit can't be changed.
  return level < levelEdit && wrapped->may(path, level);
}

PlaceFound pastOf(const std::shared_ptr<Place>& place, const std::string& commit) {
  // After this check the commit holds nothing but hex digits, so git can't read it as an option or
  // another kind of revision.
  if (!place || !commitName(commit)) return {};
  auto disk = std::dynamic_pointer_cast<DiskStore>(place->store());
  if (!disk) return {};
  // The suffix makes git fail for a hash that names a file or a folder, not just for one that is
  // absent.
  auto ran = gitRun(disk->root, {"cat-file", "-e", commit + "^{commit}"});
  if (!ran.ok() || ran->exitCode != 0 || ran->signal != 0) return {};
  auto at = std::make_shared<RefStore>(*disk, commit);
  return {std::make_shared<PastPlace>(place, std::move(at)), true};
}

AsOf asOf(const std::shared_ptr<Place>& place, const std::string& segment) {
  size_t i = segment.find('@');
  if (i == std::string::npos || !commitName(segment.substr(i + 1))) return {};
  auto entered = place->enter(segment.substr(0, i));
  // The last value says that the segment had the form name@commit, found or not; the empty answer
  // above says it hadn't.
  if (!entered.found) return {nullptr, false, true};
  auto past = pastOf(entered.place, segment.substr(i + 1));
  return {past.place, past.found, true};
}

PlaceFound resolvePlace(Request& r, const std::string& key, const std::string& who, const std::string& rest) {
  r.pathValues["key"] = key;
  std::string scope = placeScope(who, rest);
  r.pathValues["scope"] = scope;
  auto [person, proof] = keyHolder(key, scope);

  std::string id = who, commit;
  size_t at = who.find('@');
  if (at != std::string::npos && commitName(who.substr(at + 1))) {
    id = who.substr(0, at);
    commit = who.substr(at + 1);
  }

  PlaceLoc loc;
  bool found;
  if (!id.empty() && id[0] == '@') {
    // A lone "@" leaves the owner empty, which is the instance place and needs no lookup.
    loc.owner = id.substr(1);
    // placeFor's check of the name, so that no path outside the accounts is ever looked at.
    found = loc.owner.empty() || (placeFor(loc.owner, "", "").found);
  } else {
    auto known = locByID(id);
    found = known.has_value();
    if (known) loc = *known;
  }
  if (!found) return {};

  // wordProof gives "" for a place without a word, so an empty proof must be ruled out or it would
  // match there.
  bool proven = !loc.name.empty() && !proof.empty() && proof == wordProof(loc.owner, loc.name);
  std::shared_ptr<Place> place = cloudAt(loc.owner, loc.name, person, proven);
  if (commit.empty()) return {place, true};
  return pastOf(place, commit);
}

void handlePlace(ResponseWriter& w, Request& r, const std::string& key, const std::string& who,
                 const std::string& rest) {
  // Set before the lookup, so that the 404 carries it too.
  w.header().set("Referrer-Policy", "no-referrer");
  auto got = resolvePlace(r, key, who, rest);
  if (!got.found) {
    httpError(w, "404 page not found", 404);
    return;
  }
  servePlace(w, r, got.place, rest);
}

}  // namespace torvane
