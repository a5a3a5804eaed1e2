/*
 * Holds the table of dot names and picks the rule that governs a path. makeDotRules fills the
 * table and has to run before lookups start, because they read it without a lock. Lookups hand out
 * references into the table or to the two fixed rules, so filling it again would leave earlier
 * references dangling.
 */
#include "places/dot_rules.h"

#include "base/text/names.h"
#include "places/refusals.h"

namespace torvane {
namespace {

using Rules = std::map<std::string, DotName, std::less<>>;

// Made once at start and never destroyed: request threads may still read it while
// the process exits.
Rules* rules = new Rules();

const DotName plain{levelSee, levelEdit, livesTree, false, {}};
const DotName otherDot{levelEdit, levelEdit, livesBackstage, false, {}};

std::string_view firstSegment(std::string_view path) { return path.substr(0, path.find('/')); }

DotGuard refuseUnbuilt(DotGuard given) {
  if (given) return given;
  return [](const PlaceLoc&, const std::string&, std::string_view, std::optional<std::string_view>) -> Err {
    return Error(notBuiltYet);
  };
}

}  // namespace

void makeDotRules(DotGuard aFace, DotGuard aLight) {
  Rules r;
  r[".people"] = {levelSee, levelEdit, livesBackstage | livesAccount, true, {}};
  r[".domains"] = {levelSee, levelEdit, livesBackstage, true, {}};
  r[".chats"] = {levelView, levelView, 0, false, {}};
  r[".zull"] = {levelSee, levelNobody, 0, false, {}};
  r[".visits"] = {levelEdit, levelEdit, livesBackstage, false, {}};
  r[".name"] = {levelSee, levelEdit, livesAccount, false, {}};
  r[".well-known"] = {levelSee, levelEdit, livesTree, false, {}};
  r[".avatar"] = {levelNone, levelAccount, livesAccount, false, refuseUnbuilt(std::move(aFace))};
  r[".light"] = {levelAccount, levelAccount, livesAccount, false, refuseUnbuilt(std::move(aLight))};
  *rules = std::move(r);
}

const Rules& dotRules() { return *rules; }
const DotName& plainRule() { return plain; }
const DotName& otherDotRule() { return otherDot; }

DotFound dotOf(std::string_view path, bool fold) {
  bool first = true;
  for (size_t i = 0;;) {
    size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!seg.empty() && seg[0] == '.') {
      if (first) {
        auto it = fold ? rules->find(lowerText(seg)) : rules->find(seg);
        // Compares the whole value, not one bit: ".people" also lives in the backstage and matches
        // here, while ".name" lives at the account root alone and falls through to otherDot.
        // ".chats", with no bits set, matches and counts as kept.
        if (it != rules->end() && it->second.lives != livesAccount) return {it->second, it->second.lives != livesTree};
      }
      // Also reached by a table name further down: "docs/.people" gets this rule, not the one for
      // ".people".
      return {otherDot, false};
    }
    if (j == std::string_view::npos) return {plain, false};
    first = false;
    i = j + 1;
  }
}

const DotName& dotAt(bool accountRoot, std::string_view path) {
  if (accountRoot) {
    auto it = rules->find(firstSegment(path));
    if (it != rules->end()) return it->second;
  }
  return dotOf(path, false).rule;
}

bool dotLine(std::string_view path) {
  size_t slash = path.find('/');
  // ".people" and ".people/" name the line file itself; ".people/ann" names something below it.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
  auto it = rules->find(path.substr(0, slash));
  return it != rules->end() && it->second.lines;
}

bool plainPath(std::string_view path) {
  // The address tells the plain rule apart, so dotOf has to return plain itself and not a copy.
  const DotName& rule = dotOf(path, false).rule;
  if (&rule != &plain && rule.lives != livesTree) return false;
  for (size_t i = 0;;) {
    // Looks only at the start of each segment: "a/@b" is refused, "a@b" passes. The bound covers
    // an empty path or a trailing slash.
    if (i < path.size() && path[i] == '@') return false;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace torvane
