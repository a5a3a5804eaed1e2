#pragma once
// Names beginning with a dot that the system keeps for itself (who may come in,
// which domains serve a place, its chats, visit counts, an account's name, face and
// look). One table says, for each such name, who may read and write it, where it
// is kept and whether it is a line file. A path is judged by its first dot segment.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {

// Above every role: at an account's own root, the account itself and no one else.
constexpr int levelAccount = 5;
// Never reached: no request writes such a name.
constexpr int levelNobody = 6;

// Where a name is kept, as bits. A rule with none of them is served by a mount of its own.
constexpr int livesBackstage = 1;  // beside the tree: out of git and out of listings
constexpr int livesAccount = 2;    // only at the root of an account space
constexpr int livesTree = 4;       // an ordinary path of the place

// Runs before a write with the location, the caller, the old content and the new
// content (none when deleting); an error refuses the write.
using DotGuard = std::function<Err(const PlaceLoc& at, const std::string& who, std::string_view old,
                                   std::optional<std::string_view> now)>;

struct DotName {
  int reads = 0;       // the rank needed to read
  int writes = 0;      // the rank needed to write
  int lives = 0;       // livesBackstage | livesAccount | livesTree
  bool lines = false;  // a line file: whole-file writes become line changes
  DotGuard guard;      // empty: no check
};

// Made by the start-up. The guards of ".avatar" and ".light" live with the
// account store and are handed in here; one not given refuses every write of its
// name (501) rather than letting anything through.
void makeDotRules(DotGuard aFace = {}, DotGuard aLight = {});
const std::map<std::string, DotName, std::less<>>& dotRules();

// A path with no dot segment: read at see, written at edit, in the tree.
const DotName& plainRule();
// Any dot path without a rule of its own: editors only, in the backstage.
const DotName& otherDotRule();

struct DotFound {
  const DotName& rule;
  bool kept;  // a name of the table that lives off the tree
};

// The rule of a path, by its first segment that begins with "."; fold lower-cases
// that segment first. Only a first segment finds the table, and not for the names
// that mean something at an account's root alone.
DotFound dotOf(std::string_view path, bool fold);

// The rule at a place: at the root of an account space or of the instance place
// (a cloud place whose location has an empty name) the table's entry for the first
// segment, account names included; elsewhere dotOf without folding.
const DotName& dotAt(bool accountRoot, std::string_view path);

// The path names something below a line file, such as one line of ".people".
bool dotLine(std::string_view path);

// The path lives in the tree and no segment of it begins with "@".
bool plainPath(std::string_view path);

}  // namespace torvane
