/*
 * Works out the title, picture and preview tags for an address, and serves the pictures that place
 * cards point at. linkCardFor picks the default card, an account's card or a place's card, and
 * placeLinkCard lets an HTML page's own title and tags replace the generated ones. The /-/ID/PATH
 * pictures named there are answered by cardPicture. The right to see a place is checked in
 * linkCardFor and defaultCard, before placeLinkCard is called, so a new caller has to check first.
 */
#include "front/link_cards.h"

#include <functional>
#include <vector>

#include "accounts/signin.h"
#include "base/docs/html_tree.h"
#include "base/settings.h"
#include "base/text/strings.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/indexes.h"
#include "places/place.h"
#include "places/repos.h"
#include "places/roles.h"
#include "protocol/address.h"
#include "protocol/cards.h"
#include "protocol/names.h"
#include "protocol/router.h"

namespace torvane {

namespace {

const char* const kDefaultPicture = "/images/icon.png";

// Decides both which files a card shows as their own picture and which paths cardPicture answers,
// so the two stay in step.
bool pictureExt(const std::string& path) {
  std::string ext = extOf(path);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "gif";
}

// Escapes the key and the content but not the word, which callers pass as plain "property" or
// "name".
std::string metaElement(const std::string& word, const std::string& key, const std::string& content) {
  return "<meta " + word + "=\"" + htmlEscape(key) + "\" content=\"" + htmlEscape(content) + "\">";
}

// owner/name and the rest as one clean slash path.
std::string addressOf(const std::string& owner, const std::string& name, const std::string& rest) {
  std::string out = owner + "/" + name;
  for (auto part : splitOn(rest, '/')) {
    if (part.empty() || part == ".") continue;
    // Drops the last segment written so far: "a/b" with the rest "x/../y" gives "a/b/y".
    if (part == "..") {
      size_t slash = out.rfind('/');
      if (slash != std::string::npos) out.erase(slash);
      continue;
    }
    out += "/" + std::string(part);
  }
  return out;
}

// The empty title makes writeCard keep the shell's own title and makes the manifest start at "/".
// Only the meta tags are borrowed from the front place.
LinkCard defaultCard() {
  LinkCard card{"", kDefaultPicture, ""};
  // The front place speaks for the service on every address that has no card of its own.
  auto [owner, name] = cutFirst(setting("TORVANE_FRONT_PLACE", "torvane/manifesto"), '/');
  if (!owner.empty() && !name.empty() && placeExists(owner, name) && mayAt(owner, name, "", levelSee))
    card.meta = placeLinkCard(owner, name, "").meta;
  return card;
}

}  // namespace

std::string metaTags(const std::string& title, const std::string& url, const std::string& image,
                     const std::string& kind) {
  return metaElement("property", "og:title", title) + metaElement("property", "og:type", "website") +
         metaElement("property", "og:url", url) + metaElement("property", "og:image", image) +
         metaElement("name", "twitter:card", kind);
}

LinkCard linkCardOf(const std::string& address, const std::string& title, const std::string& image,
                    const std::string& kind) {
  // The card keeps the image as a path, while its tags get the full URL on the service domain,
  // since previews are fetched from elsewhere.
  return {title, image, metaTags(title, "https://" + apexAt({address}), "https://" + serviceDomain() + image, kind)};
}

// One segment is an account name; two or more are an owner, a name and a path inside the place.
// The "/" put in front lets the dot test catch ".chats" as well as "ann/.chats".
LinkCard linkCardFor(const std::string& address) {
  // Dot paths (.chats, .people and the rest) never show what they hold.
  if (address.empty() || ("/" + address).find("/.") != std::string::npos) return defaultCard();
  auto parts = splitOn(address, '/');
  if (parts.size() == 1) {
    std::string name(parts[0]);
    if (accountExists(name)) return linkCardOf(name, knownAs(name), "/api/users/" + name + "/avatar", "summary");
    return defaultCard();
  }
  std::string owner(parts[0]), name(parts[1]);
  // An address such as "ann//x" splits into an empty name and ends here.
  if (owner.empty() || name.empty() || !mayAt(owner, name, "", levelSee)) return defaultCard();
  std::string rest;
  // Joins the third part onward: "ann/notes/a/b.md" leaves the rest "a/b.md".
  for (size_t i = 2; i < parts.size(); i++) {
    if (i > 2) rest += '/';
    rest += parts[i];
  }
  return placeLinkCard(owner, name, rest);
}

LinkCard placeLinkCard(const std::string& owner, const std::string& name, const std::string& rest) {
  std::string id = idByLoc(owner, name).value_or("");
  DiskStore store = storeAt(owner, name, id, "");
  std::string address = addressOf(owner, name, rest);
  std::string file = rest;
  // A file picked under the rest stands in for it below: its extension decides the picture and its
  // content the tags. The address in the card stays the one asked for.
  if (auto pick = cardPick(store, rest)) file = joinPath(rest, pick->name);

  std::string image, kind;
  if (pictureExt(file)) {
    image = "/-/" + id + "/" + escapePathText(file);
    kind = "summary_large_image";
  } else {
    image = "/api/users/" + owner + "/avatar";
    kind = "summary";
  }
  // A page with a title or tags of its own supplies both fields, even when one of them is empty.
  // With neither, the address itself becomes the title.
  if (auto bytes = store.read(file); bytes && extOf(file) == "html") {
    PageSays says = pageSays(*bytes);
    // The page's own words stand instead of ours.
    if (!says.title.empty() || !says.meta.empty()) return {says.title, image, says.meta};
  }
  return linkCardOf(address, address, image, kind);
}

// Walks the tree depth first, so the copied tags keep the page's order. Each is built anew from
// its key and content, and its other attributes are left behind.
PageSays pageSays(std::string_view page) {
  PageSays out;
  bool titled = false;
  auto attr = [](const DocNode& n, const char* key) -> const std::string* {
    for (const auto& [k, v] : n.attrs)
      if (k == key) return &v;
    return nullptr;
  };
  std::function<void(const DocNode&)> walk = [&](const DocNode& n) {
    if (n.name == "meta") {
      std::string word = "property";
      const std::string* got = attr(n, "property");
      std::string key = got ? lowerASCII(*got) : "";
      // A missing or empty property falls back to name, and word remembers which one was used for
      // the rebuilt tag.
      if (key.empty()) {
        got = attr(n, "name");
        key = got ? lowerASCII(*got) : "";
        word = "name";
      }
      if (key == "description" || key.rfind("og:", 0) == 0 || key.rfind("twitter:", 0) == 0) {
        const std::string* content = attr(n, "content");
        std::string value = content ? *content : "";
        out.meta += metaElement(word, key, value);
        // emplace leaves an existing key alone: of two og:title tags the first is kept here, while
        // both go into meta.
        out.first.emplace(key, value);
      }
    } else if (n.name == "title" && !titled) {
      // Set even when the title is empty, so a later title element, such as one inside an inline
      // SVG, can't take its place.
      titled = true;
      out.title = trimSpace(decodeCharRefs(n.text));
    }
    for (const auto& kid : n.kids) walk(kid);
  };
  for (const auto& n : htmlTree(page)) walk(n);
  return out;
}

// The first tests leave paths that are no card picture's to the next handler. Once the
// Referrer-Policy header is set, every way out has answered and returns true, the 404s included.
bool cardPicture(ResponseWriter& w, Request& r) {
  const std::string& path = r.path;
  if (path.rfind("/-/", 0) != 0) return false;
  auto [id, rest] = cutFirst(path.substr(3), '/');
  if (id.empty() || rest.empty() || rest.back() == '/' || !pictureExt(rest)) return false;
  if (r.method != "GET" && r.method != "HEAD") return false;
  w.header().set("Referrer-Policy", "no-referrer");
  // Only files of the tree, found by the id alone: no dot paths, branches by name or versions.
  auto loc = plainPath(rest) ? locByID(id) : std::nullopt;
  if (!loc) {
    httpError(w, "404 page not found", 404);
    return true;
  }
  // Whoever is signed in reads as themselves; the router's role checks decide the rest.
  std::string person = accountByToken(tokenFromRequest(r)).value_or("");
  auto place = placeAt(loc->owner, loc->name, person, false);
  if (!place) {
    httpError(w, "404 page not found", 404);
    return true;
  }
  // servePlace gets this same request, so the query and Accept are dropped first and can't change
  // its answer.
  r.rawQuery.clear();
  r.header.del("Accept");
  r.pathValues["key"] = "~";
  r.pathValues["scope"] = placeScope(id, rest);
  servePlace(w, r, place, rest);
  return true;
}

}  // namespace torvane
