/*
 * Answers for one caller at one location, which is a place, an account space or the instance
 * place, told apart by which of owner and name are empty. cloudAt looks up the id and role once,
 * and the permission checks rest on that stored role; where a path leads into another place, the
 * role there is looked up afresh. enter and seek move on to other places through placeFor, and
 * store picks the storage that fits the location.
 */
#include "cloud/cloud_place.h"

#include <algorithm>
#include <set>

#include "accounts/account_store.h"
#include "accounts/digests.h"
#include "accounts/kept.h"
#include "accounts/sharing.h"
#include "base/text/strings.h"
#include "live/chat_lists.h"
#include "live/chat_store.h"
#include "live/events.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "protocol/router.h"

namespace torvane {
namespace {

// substr clamps to the text's end, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void appendChats(std::vector<ChatMeta>& out, std::vector<ChatMeta> more) {
  for (auto& c : more) out.push_back(std::move(c));
}

}  // namespace

std::shared_ptr<CloudPlace> cloudAt(const std::string& owner, const std::string& name, const std::string& caller,
                                    bool wordProven) {
  auto p = std::make_shared<CloudPlace>();
  p->loc = {owner, name};
  p->id = accountID(owner);
  // The account's id gives way to the place's own, or to "" when the index has none.
  if (!name.empty()) p->id = idByLoc(owner, name).value_or("");
  p->caller = caller;
  p->role = roleAt(owner, name, caller);
  // The proven word only fills an empty role; a role the caller already holds stays.
  if (wordProven && p->role.empty()) p->role = "see";
  return p;
}

void makeCloudPlaces() {
  setPlaceMaker([](const std::string& owner, const std::string& name, const std::string& caller, bool wordProven) {
    return std::shared_ptr<Place>(cloudAt(owner, name, caller, wordProven));
  });
}

void CloudPlace::answer(ResponseWriter& w, Request& r, const std::string& path) {
  // Running a place's files on the server is not here yet.
  r.path = "/" + path;
  refuse(w, Error(notBuiltYet));
}

std::vector<ChatMeta> CloudPlace::chats() {
  std::vector<ChatMeta> out;
  // A place and the instance place list just their own chats. An account space gathers more: its
  // own, those of its places, and for its owner also those of people who share with them.
  if (!loc.name.empty() || loc.owner.empty()) {
    out = placeChatList(loc.owner, loc.name, caller, sawUpTo);
  } else {
    std::vector<std::string> gathered{loc.owner};
    bool mine = caller == loc.owner;
    // One walk of every place gives both the sharing owners and the places to list.
    auto places = memberPlaces(caller);
    if (mine)
      for (auto& o : sharedWith(loc.owner, places)) gathered.push_back(o);
    for (const auto& o : gathered)
      if (mayAt(o, "", caller, levelView)) appendChats(out, placeChatList(o, "", caller, sawUpTo));
    // A visitor's gathered holds just this account, so of all the places they belong to, only this
    // owner's are listed.
    std::set<std::string> owners(gathered.begin(), gathered.end());
    for (const auto& at : places)
      if (owners.count(at.owner)) appendChats(out, placeChatList(at.owner, at.name, caller, sawUpTo));
    if (mine && mayAt("", "", caller, levelView)) {
      auto top = placeChatList("", "", caller, sawUpTo);
      // Marks the chats of the instance place, which are mixed in here with those of accounts and
      // places.
      for (auto& c : top) c.place = "/";
      appendChats(out, std::move(top));
    }
  }
  // Newest first; chats with the same time keep the order in which they were gathered.
  std::stable_sort(out.begin(), out.end(), [](const ChatMeta& a, const ChatMeta& b) { return a.updated > b.updated; });
  return out;
}

PlaceFound CloudPlace::enter(const std::string& name) {
  // Only an account space or the instance place has something to enter; a place, or an empty name,
  // gives an empty result.
  if (!loc.name.empty() || name.empty()) return {};
  PlaceLoc at = in(loc, name);
  return placeFor(at.owner, at.name, caller);
}

void CloudPlace::events(ResponseWriter& w, Request& r, const std::string& path) {
  // What the reader is about to be shown counts as told; so does what the stream showed once it ends.
  bool marks = !loc.name.empty() && !caller.empty();
  if (marks) toldAll(loc.owner, loc.name, caller);
  serveStream(w, r, id, caller, path);
  if (marks) toldAll(loc.owner, loc.name, caller);
}

bool CloudPlace::may(const std::string& path, int level) {
  if (!loc.name.empty()) return mayWith(role, path, level);
  if (loc.owner.empty()) return mayInstance(path, level);
  return mayAccount(path, level);
}

// The log and the lists of people and domains need levelOwn. Beyond levelSee, only single lines
// such as ".people/ann" are open, not the whole list.
bool CloudPlace::mayInstance(const std::string& path, int level) {
  int rank = roleRank(role);
  bool lineEdit = startsWith(path, ".people/") || startsWith(path, ".domains/");
  if (path == "@log" || path == ".people" || path == ".domains" || lineEdit) {
    if (rank < levelOwn) return false;
    return level == levelSee || lineEdit;
  }
  if (path == ".chats" || startsWith(path, ".chats/")) {
    const DotName& rule = dotRules().at(".chats");
    return rank >= (level < levelEdit ? rule.reads : rule.writes);
  }
  if (path.empty()) return level == levelSee;
  auto [owner, after] = cutFirst(path, '/');
  // One segment alone names an account and is refused here. "ann/notes/a.txt" becomes owner "ann",
  // name "notes" and rest "a.txt", and the caller's role at that place decides.
  if (path.find('/') == std::string::npos) return false;
  auto [name, rest] = cutFirst(after, '/');
  if (!oneSegment(owner) || !oneSegment(name) || level != levelSee) return false;
  return mayWith(roleAt(owner, name, caller), rest, levelSee);
}

// The order matters: the space itself first, then the names with a dot rule, and only then the
// names of places.
bool CloudPlace::mayAccount(const std::string& path, int level) {
  auto [first, rest] = cutFirst(path, '/');
  int rank = roleRank(role);
  bool owner = !caller.empty() && caller == loc.owner;
  if (first.empty()) return owner || level < levelEdit;
  auto rule = dotRules().find(first);
  if (rule != dotRules().end()) {
    int needed = level < levelEdit ? rule->second.reads : rule->second.writes;
    // levelAccount is met by being the owner, whatever rank a role gives.
    if (needed == levelAccount) return owner;
    // A caller of rank 0 passes a levelSee rule only if seesAny agrees for this account.
    if (needed == levelSee && rank == 0) return seesAny(loc.owner, caller);
    return rank >= needed;
  }
  // Anything else names a place of this owner; "." and ".." would name none but read files outside it.
  if (!oneSegment(first)) return false;
  // Editing an existing place as a whole, not a file in it, takes levelOwn at that place.
  if (rest.empty() && level == levelEdit && placeExists(loc.owner, first))
    return mayAt(loc.owner, first, caller, levelOwn);
  if (!rest.empty() || level != levelEdit) return mayWith(roleAt(loc.owner, first, caller), rest, level);
  // Reached only for an edit of a name where no place exists yet, so the role at the account
  // decides.
  return rank > levelView;
}

void CloudPlace::seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) {
  std::string key = r.pathValue("key");
  std::string as = caller;
  if (key.find('~') != std::string::npos && key != "~") as = "";  // a shown key names no person
  auto [owner, name] = cutFirst(at, '/');
  // Looked up for as, not caller, so a shown key opens what an anonymous reader may have.
  auto got = placeFor(owner, name, as);
  if (!got.found) {
    httpError(w, "no such address", 404);
    return;
  }
  servePlace(w, r, got.place, rest);
}

void CloudPlace::serveBackstage(ResponseWriter& w, Request& r, const std::string& path) {
  // Outside a named place, a request other than GET needs at least levelView, and the refusal
  // reads like a missing page.
  if (loc.name.empty() && r.method != "GET" && roleRank(role) < levelView) {
    httpError(w, "404 page not found", 404);
    return;
  }
  serveShare(w, r, loc, caller, path);
}

std::shared_ptr<Store> CloudPlace::store() {
  // The instance place takes this branch too, with an empty owner.
  if (loc.name.empty()) return std::make_shared<AccountStore>(loc.owner, caller);
  return std::make_shared<ChatStore>(DiskStore(placeDir(loc.owner, loc.name), id, caller, loc, role));
}

std::pair<PlaceLoc, std::string> CloudPlace::where() { return {loc, placeDir(loc.owner, loc.name)}; }

}  // namespace torvane
