/*
 * Turns a NAME@COMMIT segment into a place whose store reads at that commit. asOf splits the
 * segment and enters NAME, then pastOf confirms the commit with git and wraps the place.
 */
#include "places/past_place.h"

#include "places/disk_store.h"
#include "places/git_runner.h"
#include "places/refusals.h"
#include "places/roles.h"

namespace torvane {

bool commitName(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Levels 1 and 2 follow the wrapped place's answer; 3 and 4 are refused even to an owner.
bool PastPlace::may(const std::string& path, int level) { return level < levelEdit && wrapped->may(path, level); }

PlaceFound pastOf(const std::shared_ptr<Place>& place, const std::string& commit) {
  if (!place || !commitName(commit)) return {};
  auto disk = std::dynamic_pointer_cast<DiskStore>(place->store());
  if (!disk) return {};
  auto ran = gitRun(disk->root, {"cat-file", "-e", commit + "^{commit}"});
  if (!ran.ok() || ran->exitCode != 0 || ran->signal != 0) return {};
  auto at = std::make_shared<RefStore>(*disk, commit);
  return {std::make_shared<PastPlace>(place, std::move(at)), true};
}

AsOf asOf(const std::shared_ptr<Place>& place, const std::string& segment) {
  // Splits at the first "@", so "a@b@" and 40 digits is no commit form: "b@" stays in the tail.
  size_t i = segment.find('@');
  if (i == std::string::npos || !commitName(segment.substr(i + 1))) return {};
  auto entered = place->enter(segment.substr(0, i));
  if (!entered.found) return {nullptr, false, true};
  auto past = pastOf(entered.place, segment.substr(i + 1));
  return {past.place, past.found, true};
}

}  // namespace torvane
