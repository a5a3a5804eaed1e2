/*
 * Answers requests at an account's folder by first deciding what a path means. Paths that holds()
 * accepts go to a disk store over the account's own files; other paths are taken as names of
 * places and go to the functions that make, rename or delete places. The root lists as rows of the
 * places the caller may see, each given the caller's role on the way out. An empty owner stands
 * for the instance place, which takes its own branch in several methods because an anonymous
 * caller's name is empty too.
 */
#include "accounts/account_store.h"

#include <algorithm>
#include <set>

#include "accounts/account_delete.h"
#include "accounts/domains.h"
#include "accounts/people.h"
#include "base/http/sniff.h"
#include "places/account_files.h"
#include "places/dot_rules.h"
#include "places/indexes.h"
#include "places/names.h"
#include "places/place.h"
#include "places/place_repos.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "places/room.h"
#include "places/walks.h"

namespace torvane {

namespace {

constexpr size_t faceLimit = 2 * 1024 * 1024;

// Ids come from outside (the body of a folder PUT) and end up in the id index, git's configuration and every
// id-keyed table, so only the form newID makes is taken: lower-case UUID text.
bool idForm(const std::string& id) {
  if (id.size() != 36) return false;
  // Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
  // Upper-case digits are refused, so one id cannot arrive in two spellings.
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The row of one place, without the caller's role and the members count.
Row placeRow(const std::string& owner, const std::string& name) {
  std::vector<std::string> domains = domainsOf(owner, name);
  Row r;
  r.name = name;
  r.key = owner + "/" + name;
  r.owner = owner;
  r.dir = true;
  // A place that the id index does not know gets an empty id, and its row is still listed.
  r.id = idByLoc(owner, name).value_or("");
  r.branch = headBranch(owner, name);
  if (!domains.empty()) r.live = domains.front();
  // Plain rows: the folder answers put their cards on them.
  auto branches = branchRows(owner, name, r.branch);
  // A place with a single branch leaves this field unset.
  if (branches.size() > 1) r.branches = std::move(branches);
  return r;
}

}  // namespace

std::string accountID(const std::string& owner) { return "@" + owner; }

bool seesAny(const std::string& owner, const std::string& who) {
  bool any = false;
  // The walk cannot be stopped from the callback, but after the first hit the short circuit spares
  // the remaining role checks.
  eachPlace(owner, [&](const std::string& name) { any = any || mayAt(owner, name, who, levelSee); });
  return any;
}

std::vector<Row> seen(const std::string& owner, const std::string& who) {
  std::vector<std::string> owners;
  if (owner.empty()) eachAccount([&](const std::string& name) { owners.push_back(name); });
  else owners.push_back(owner);
  struct Seen {
    Row row;
    int64_t when;
  };
  std::vector<Seen> found;
  for (const auto& o : owners) {
    eachPlace(o, [&](const std::string& name) {
      if (!mayAt(o, name, who, levelSee)) return;
      found.push_back({placeRow(o, name), mtimeOf(placeDir(o, name))});
    });
  }
  // Strictly newer comes first; places with equal times keep the order of the walk.
  std::stable_sort(found.begin(), found.end(), [](const Seen& a, const Seen& b) { return a.when > b.when; });
  // The second sort only splits the rows into two groups, and being stable it keeps newest first
  // within each. Rows a/x at 30, torvane/y at 20 and b/z at 10 come out as torvane/y, a/x, b/z.
  if (owner.empty())
    std::stable_sort(found.begin(), found.end(),
                     [](const Seen& a, const Seen& b) { return a.row.owner == "torvane" && b.row.owner != "torvane"; });
  std::vector<Row> rows;
  rows.reserve(found.size());
  for (auto& s : found) rows.push_back(std::move(s.row));
  return rows;
}

std::vector<PlaceLoc> memberPlaces(const std::string& who) {
  std::vector<PlaceLoc> out;
  eachLoc([&](const std::string& owner, const std::string& name) {
    if (!name.empty() && mayAt(owner, name, who, levelView)) out.push_back({owner, name});
  });
  return out;
}

std::vector<std::string> sharedWith(const std::string& who) { return sharedWith(who, memberPlaces(who)); }

std::vector<std::string> sharedWith(const std::string& who, const std::vector<PlaceLoc>& places) {
  std::set<std::string> owners;
  for (const auto& at : places)
    if (at.owner != who) owners.insert(at.owner);
  return {owners.begin(), owners.end()};
}

Err aFace(const PlaceLoc&, const std::string&, std::string_view, std::optional<std::string_view> now) {
  if (!now) return std::nullopt;
  // An image of exactly 2,097,152 bytes still passes. The type is judged from the bytes, so a
  // file's name or declared type has no say.
  if (now->size() > faceLimit || sniffContentType(*now).rfind("image/", 0) != 0) return Error(badFace);
  return std::nullopt;
}

Err aLight(const PlaceLoc&, const std::string&, std::string_view, std::optional<std::string_view> now) {
  if (!now || *now == "light" || *now == "dark") return std::nullopt;
  return Error(badLight);
}

std::string AccountStore::root() const { return placeDir(owner, ""); }

ChatStore AccountStore::files() const { return ChatStore(DiskStore(root(), accountID(owner), "")); }

bool AccountStore::holds(const std::string& path) const {
  // The slash is part of the test, so a name that merely begins with .chats is not taken for the
  // chats.
  if (path == ".chats" || path.rfind(".chats/", 0) == 0) return true;
  if (owner.empty()) return false;
  auto it = dotRules().find(path);
  // The field lives is a set of bits: a dot file may belong at other levels as well, and counts
  // here when the account bit is among them.
  return it != dotRules().end() && (it->second.lives & livesAccount) != 0;
}

Inner AccountStore::inner(const std::string& path) {
  // An empty path means this folder itself and a leading dot an account file, so neither opens a
  // place.
  if (path.empty() || path[0] == '.') return {};
  PlaceLoc at = in(PlaceLoc{owner, ""}, path);
  // The place is looked up for the caller, not for the owner, so the store handed back is the one
  // this caller gets.
  auto got = placeFor(at.owner, at.name, who);
  if (!got.found) return {};
  return {got.place->store(), "", true};
}

bool AccountStore::isFile(const std::string& path) { return holds(path) && files().isFile(path); }

Result<std::string> AccountStore::read(const std::string& path) {
  // These names are answered before holds() is asked, since at the instance it accepts nothing but
  // chats. A caller without the rank own falls through and gets the same answer as for a path that
  // does not exist.
  if (owner.empty() && mayAt("", "", who, levelOwn)) {
    if (path == "@log") return peopleLog();
    if (path == ".people") {
      std::string bytes;
      readWhole(lineFile(PlaceLoc{}, ".people"), bytes);
      return withEmails(bytes);
    }
    if (path == ".domains") {
      std::string bytes;
      readWhole(lineFile(PlaceLoc{}, ".domains"), bytes);
      // The service's own domain is put in front as the first line; it is not read from the file.
      return serviceDomain() + "\n" + bytes;
    }
  }
  if (!holds(path)) return Error(noSuchPath);
  auto bytes = files().read(path);
  // The stored text is not returned as it is: what is shown of it depends on the caller's role at
  // the account.
  if (bytes && path == ".people") return peopleShown(*bytes, roleAt(owner, "", who));
  return bytes;
}

Err AccountStore::put(const std::string& path, BodyReader& r) {
  if (!holds(path)) return Error(noSuchPath);
  return files().put(path, r);
}

Result<std::vector<Row>> AccountStore::list(const std::string& path) {
  if (!path.empty()) {
    if (!holds(path)) return Error(noSuchPath);
    return files().list(path);
  }
  if (owner.empty()) return listPublicPlaces();
  std::vector<Row> rows;
  // Accounts that share places with the owner come first, as bare folder rows, and only when the
  // owner is the one asking.
  if (mine()) {
    for (const auto& other : shared()) {
      Row r;
      r.name = other;
      r.key = other;
      r.dir = true;
      rows.push_back(std::move(r));
    }
  }
  for (auto& r : seen(owner, who)) {
    // The role is filled in here because seen() leaves it out.
    r.role = roleAt(owner, r.name, who);
    rows.push_back(std::move(r));
  }
  return rows;
}

Err AccountStore::remove(const std::string& path) {
  if (holds(path)) return files().remove(path);
  if (owner.empty() || !placeExists(owner, path)) return Error(noSuchPath);
  return deletePlace(owner, path);
}

Err AccountStore::move(const std::string& from, const std::string& to) {
  // Account files stay where they are; only places get new names.
  if (owner.empty() || !placeExists(owner, from)) return Error(noSuchPath);
  return renamePlace(owner, from, to);
}

Err AccountStore::mkdir(const std::string& path) {
  if (holds(path)) return files().mkdir(path);
  return makePlace(path, "");
}

// A name with "@" makes a branch, any other a place. An id already in use turns the call into a
// rename: putting "new" with the id of the owner's place "old" renames old to new. A malformed id
// and the id of someone else's place get the same answer, so the caller does not learn that the id
// exists. For a branch the id must have the right form but is not used further.
Err AccountStore::makePlace(const std::string& name, const std::string& id) {
  if (auto bad = newPlaceName(name)) return bad;
  if (owner.empty() || placeExists(owner, name)) return Error(noSuchPath);
  bool branch = name.find('@') != std::string::npos;
  if (!id.empty()) {
    if (!idForm(id)) return Error(noSuchPath);
    auto known = locByID(id);
    if (known && !branch) {
      // The id of one of the owner's own places: the folder PUT gives that place this name.
      // Renaming this way needs the role own at that place, as a move does.
      if (known->owner == owner && known->name.find('@') == std::string::npos &&
          mayAt(owner, known->name, who, levelOwn))
        return renamePlace(owner, known->name, name);
      return Error(noSuchPath);
    }
  }
  Err err;
  if (branch) {
    err = addBranch(owner, name);
  } else {
    auto made = startPlace(owner, name, id);
    if (!made) err = made.error();
  }
  if (!err) stir(PlaceLoc{owner, ""}, {name});
  return err;
}

Err AccountStore::askDeleteAccount(const std::string& typed, const std::string& code) {
  // The instance place has no account to delete, even for an anonymous caller whose "" matches its "".
  if (owner.empty() || who != owner) return Error(noSuchPath);
  // The full qualification is needed: inside the class the bare name finds this method, which
  // hides the free function.
  return ::torvane::askDeleteAccount(owner, typed, code);
}

RoomLeft AccountStore::room() { return owner.empty() ? RoomLeft{} : roomOf(owner); }

const std::vector<std::string>& AccountStore::shared() {
  // The optional tells "not walked yet" from "walked and found none", so an owner with no shares
  // is not walked for again.
  if (!shared_) shared_ = sharedWith(owner);
  return *shared_;
}

Self AccountStore::self() {
  Self s;
  s.key = owner;
  s.owner = owner;
  s.account = true;
  s.role = roleAt(owner, "", who);
  if (!owner.empty() && mine()) s.shared = shared();
  // The e-mail address and storage figures go only to the signed-in caller about themselves: ann
  // gets them at her own account and at the instance, bob at ann's account does not. The test for
  // an empty name is needed because mine() is true when both names are empty.
  if (!who.empty() && (mine() || owner.empty())) {
    Personal me;
    me.username = who;
    me.name = fullNameOf(who);
    me.email = emailOf(who);
    me.used = storageUsed(who);
    me.limit = storageLimit();
    s.me = me;
  }
  return s;
}

}  // namespace torvane
