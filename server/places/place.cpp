#include "places/place.h"

#include "places/account_files.h"
#include "places/dot_rules.h"
#include "places/roles.h"

namespace torvane {
namespace {

PlaceMaker& maker() {
  static auto* m = new PlaceMaker();
  return *m;
}

}  // namespace

bool localPlace(Place& place) { return place.local(); }

// An owner or place name that can stand as one folder name: nothing that climbs out or splits.
bool oneSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

PlaceLoc in(const PlaceLoc& loc, const std::string& segment) {
  size_t slash = segment.find('/');
  if (slash != std::string::npos) {
    std::string owner = segment.substr(0, slash);
    return {owner, placeName(owner, segment.substr(slash + 1))};
  }
  if (!loc.owner.empty()) return {loc.owner, placeName(loc.owner, segment)};
  return {segment, ""};
}

bool mayWith(const std::string& role, const std::string& path, int level) {
  const DotName& rule = dotAt(false, path);
  int rank = roleRank(role);
  return level < levelEdit ? rank >= rule.reads : rank >= rule.writes;
}

void setPlaceMaker(PlaceMaker make) { maker() = std::move(make); }

std::shared_ptr<Place> placeAt(const std::string& owner, const std::string& name, const std::string& caller,
                               bool wordProven) {
  return maker() ? maker()(owner, name, caller, wordProven) : nullptr;
}

PlaceFound placeFor(const std::string& owner, const std::string& name, const std::string& caller) {
  // Names come from paths and bodies: one that is no single folder name names nothing, before any file is read.
  if (!owner.empty() && !oneSegment(owner)) return {};
  if (!name.empty() && !oneSegment(name)) return {};
  if (owner.empty() && !name.empty()) return {};
  auto p = placeAt(owner, name, caller, false);
  if (!p) return {};
  bool found;
  if (!name.empty()) found = !p->ID().empty() && p->may("", levelSee);
  else found = owner.empty() || accountExists(owner);
  if (!found) return {};
  return {p, true};
}

}  // namespace torvane
