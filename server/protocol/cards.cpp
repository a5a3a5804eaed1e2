/*
 * Builds the cards of a listing: the few files that stand for a folder, place, account or branch,
 * with short texts and views attached. cardOf does the central work, choosing entries with
 * cardKids and stepping through store.inner into the store that holds each subfolder. enrichWith
 * adds cards, presence and place details to the rows of a listing, while cardedSelf does the same
 * for the branches of a self. An empty optional means the folder could not be listed; an empty
 * cover means it has nothing to show.
 */
#include "protocol/cards.h"

#include <algorithm>
#include <map>
#include <memory>
#include "accounts/account_store.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

#include "accounts/domains.h"
#include "live/presence.h"
#include "places/git_runner.h"
#include "places/ref_store.h"
#include "places/roles.h"
#include "protocol/names.h"
#include "protocol/tree_tools.h"

namespace torvane {
namespace {

bool dotName(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Views looked up once per extension for one listing.
class ViewsOf {
 public:
  // The folder is kept by reference, so the string passed in must outlive this object.
  ViewsOf(Store& store, const std::string& folder) : store_(store), folder_(folder) {}
  std::shared_ptr<const Row> operator()(const std::string& ext) {
    auto it = found_.find(ext);
    if (it != found_.end()) return it->second;
    std::shared_ptr<const Row> v;
    if (auto row = viewOf(store_, folder_, ext)) v = std::make_shared<const Row>(std::move(*row));
    // A miss is stored as a null pointer too, so an extension without a view is looked up only
    // once.
    found_.emplace(ext, v);
    return v;
  }

 private:
  Store& store_;
  const std::string& folder_;
  std::map<std::string, std::shared_ptr<const Row>> found_;
};

}  // namespace

bool isAccountRow(const Row& row) { return !row.key.empty() && row.key.find('/') == std::string::npos; }

CardKids cardKids(Store& store, const std::string& folder) {
  auto rows = store.list(folder);
  if (!rows) return {};
  ViewsOf views(store, folder);
  CardKids out;
  out.ok = true;
  for (auto& e : *rows) {
    std::string ext = extOf(e.name);
    bool viewed = false;
    if (!e.dir && !dotName(e.name)) {
      if (auto v = views(ext)) {
        e.view = v;
        viewed = true;
      }
    }
    bool drawn = drawnExts().count(ext) > 0;
    // The first index found is kept unless index.html turns up later, which replaces it. The copy
    // must be taken before the entry is moved into kids below.
    if (!e.dir && e.name == "index." + ext && (drawn || viewed) && (!out.index || e.name == "index.html"))
      out.index = e;
    if (!dotName(e.name) && (e.dir || drawn || viewed)) out.kids.push_back(std::move(e));
  }
  if (out.index) {
    out.kids.clear();
    return out;
  }
  auto media = [](const Row& r) { return !r.dir && mediaExts().count(extOf(r.name)) > 0; };
  // Media files come first; folders and the remaining files follow, mixed together in lessName
  // order.
  std::stable_sort(out.kids.begin(), out.kids.end(), [&](const Row& a, const Row& b) {
    bool ma = media(a), mb = media(b);
    if (ma != mb) return ma;
    return lessName(a.name, b.name);
  });
  return out;
}

std::optional<Row> cardPick(Store& store, const std::string& folder) {
  auto kids = cardKids(store, folder);
  if (!kids.ok) return std::nullopt;
  if (kids.index) return kids.index;
  // Folders are passed over, so a card reaches just one level down: a subfolder holding nothing
  // but folders offers no pick.
  for (auto& k : kids.kids)
    if (!k.dir) return std::move(k);
  return std::nullopt;
}

std::string wordsIn(Store& store, const std::string& path) {
  auto bytes = store.read(path);
  if (!bytes || bytes->find('\0') != std::string::npos || !validUTF8(*bytes)) return "";
  return std::move(*bytes);
}

Row cardRow(Store& store, const std::string& path, const std::string& name, const Row& entry) {
  Row r;
  r.name = name;
  r.size = entry.size;
  r.id = entry.id;
  r.view = entry.view;
  // Empty files and those above the limit are never read; the row still carries their size, with
  // the text left empty.
  if (entry.size >= 1 && entry.size <= cardTextLimit) r.text = wordsIn(store, path);
  return r;
}

void viewsUnder(const std::string& prefix, std::vector<Row>& rows) {
  for (auto& r : rows) {
    if (!r.view) continue;
    // A view row may be shared by many entries through the ViewsOf cache, so the prefix goes on a
    // copy and other holders keep the old name.
    Row v = *r.view;
    v.name = joinPath(prefix, v.name);
    r.view = std::make_shared<const Row>(std::move(v));
  }
}

std::optional<std::vector<Row>> cardOf(Store& store, const std::string& folder) {
  auto kids = cardKids(store, folder);
  if (!kids.ok) return std::nullopt;
  if (kids.index) {
    const Row& index = *kids.index;
    return std::vector<Row>{cardRow(store, joinPath(folder, index.name), index.name, index)};
  }
  std::vector<Row> cover;
  // Folders that show nothing still use up their place among the first five.
  for (size_t i = 0; i < kids.kids.size() && i < cardRows; i++) {
    const Row& k = kids.kids[i];
    std::string path = joinPath(folder, k.name);
    if (!k.dir) {
      cover.push_back(cardRow(store, path, k.name, k));
      continue;
    }
    Inner in = store.inner(path);
    if (!in.ok || !in.store) continue;
    auto pick = cardPick(*in.store, in.rest);
    if (!pick) continue;
    Row row = cardRow(*in.store, joinPath(in.rest, pick->name), k.name + "/" + pick->name, *pick);
    if (in.rest.empty()) {
      // A place seen from its account: its page's first custom domain goes with it.
      auto* place = dynamic_cast<DiskStore*>(in.store.get());
      if (place && pick->name == "index.html" && !place->loc.owner.empty() && !place->loc.name.empty()) {
        auto domains = domainsOf(place->loc.owner, place->loc.name);
        if (!domains.empty()) row.live = domains.front();
      }
      // Its view was found from the inner store's root.
      std::vector<Row> one{std::move(row)};
      viewsUnder(k.name, one);
      row = std::move(one.front());
    }
    cover.push_back(std::move(row));
  }
  return cover;
}

std::vector<Row> branchCards(const std::string& current, std::vector<Row> rows, const DiskStore& place) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    bool ca = a.name == current, cb = b.name == current;
    if (ca != cb) return ca;
    // Two rows both named as the current branch must compare equal, or the sort would lose its
    // strict ordering.
    if (ca) return false;
    return lessName(a.name, b.name);
  });
  for (auto& r : rows) {
    if (r.name == current) {
      // The current branch is read from the working tree and gets no head. The copy is needed
      // because cardOf takes a store it may change, and place is const.
      DiskStore tree = place;
      if (auto cover = cardOf(tree, "")) r.cover = std::move(*cover);
      continue;
    }
    auto [head, ok] = gitAt(place.root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + r.name});
    // A branch whose ref does not resolve stays in the list, with neither head nor cover.
    if (!ok || head.empty()) continue;
    r.head = head;
    // Read at the commit just found: a tag of the same name can't stand in, and a push meanwhile can't split the
    // head from its cover.
    RefStore atHead(place, head);
    if (auto cover = cardOf(atHead, "")) r.cover = std::move(*cover);
  }
  return rows;
}

std::optional<std::vector<Row>> rowCard(Store& store, const std::string& path, const Row& row) {
  // A row's key, when set, is the address to look up in place of its path in the listing.
  Inner in = store.inner(row.key.empty() ? path : row.key);
  if (!in.ok || !in.store) return std::nullopt;
  auto cover = cardOf(*in.store, in.rest);
  if (!cover) return std::nullopt;
  if (in.rest.empty() && row.url.empty()) viewsUnder(row.name, *cover);
  return cover;
}

nlohmann::ordered_json goesWith(const std::string& owner, const std::string& name,
                                const std::vector<std::string>& sites) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!sites.empty()) j["sites"] = sites;
  int chats = 0;
  std::string folder = chatsDir(owner, name);
  if (!folder.empty())
    eachIn(
        folder, [&](const std::string& n) { return isDir(folder + "/" + n); }, [&](const std::string&) { chats++; });
  if (chats > 0) j["chats"] = chats;
  // One member is left out of the count, and enrichWith adds it back: three listed members give 2
  // here and 3 in the row. With one listed the key is absent, and the default of 0 there becomes
  // 1. The cast before the subtraction makes an empty list -1 and not a huge unsigned number.
  int members = int(membersOf(owner, name, levelView).size()) - 1;
  if (members > 0) j["members"] = members;
  return j;
}

std::vector<Row> enrichWith(Store& store, const std::string& folder, std::vector<Row> rows) {
  bool wholeTexts = folder == ".visits";
  if (folder.rfind(".chats/", 0) == 0) {
    // ".chats/7" gives "7" and gets whole texts; ".chats/7/files" still holds a "/" and does not.
    // These texts are read without the card size limit.
    std::string chat = folder.substr(7);
    wholeTexts = !chat.empty() && chat.find('/') == std::string::npos;
  }
  ViewsOf views(store, folder);
  for (auto& r : rows) {
    if (r.here.empty()) {
      // A file's id is its stamp, which no stream follows: only places and accounts have presence.
      if (!r.id.empty() && r.dir) r.here = here(r.id);
      else if (isAccountRow(r)) r.here = here("@" + r.key);
    }
    if (wholeTexts && !r.dir) r.text = wordsIn(store, joinPath(folder, r.name));
    if (r.dir && !r.owner.empty()) {
      // A place row: what goes with it, its members in an account space, its branches' cards read at their heads.
      r.goes = goesWith(r.owner, r.name, domainsOf(r.owner, r.name));
      auto* space = dynamic_cast<AccountStore*>(&store);
      if (space && !space->owner.empty()) r.members = r.goes.value("members", int64_t(0)) + 1;
      if (!r.branches.empty())
        r.branches = branchCards(r.branch, std::move(r.branches), DiskStore(placeDir(r.owner, r.name), r.id, ""));
    }
    // Dot entries get no card or view, except backstage rows that have no cover yet. Presence,
    // whole texts and place details were already filled in above.
    if (dotName(r.name) && !(r.back && r.cover.empty())) continue;
    if (r.dir) {
      if (isAccountRow(r)) {
        // A sharing account's card is its space as this caller sees it.
        auto* space = dynamic_cast<AccountStore*>(&store);
        // A cover the row already carries is kept. The other account's space is opened with this
        // caller's who, not the account's own.
        if (space && r.cover.empty()) {
          AccountStore theirs(r.key, space->who);
          if (auto cover = cardOf(theirs, "")) r.cover = std::move(*cover);
        }
        continue;
      }
      if (auto cover = rowCard(store, joinPath(folder, r.name), r)) r.cover = std::move(*cover);
    } else if (auto v = views(extOf(r.name))) {
      r.view = v;
    }
  }
  return rows;
}

Self cardedSelf(Store& store) {
  Self s = store.self();
  auto* disk = dynamic_cast<DiskStore*>(&store);
  // Only a disk store with branches gets cards; any other self is returned as the store gave it.
  if (!disk || s.branches.empty()) return s;
  // Covers read through a plain store of the same tree: no role filter, since dot entries never reach a card.
  s.branches = branchCards(s.branch, std::move(s.branches), DiskStore(disk->root, disk->id, disk->who));
  return s;
}

}  // namespace torvane
