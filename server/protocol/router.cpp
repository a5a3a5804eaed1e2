/*
 * Walks a place path down to the innermost place that holds it, then picks the answer there.
 * servePlace loops, handing the request to another account's space or entering one inner place per
 * turn, and routeHere runs the remaining checks in order on the last place. Mounts and backstage
 * paths come before the method decides among readHere, postHere and editHere. The page guard built
 * by makePageGuard is shared text that HushedPage puts into framed HTML, and hushing and
 * writeHeader must agree on its mark in the tags.
 */
#include "protocol/router.h"

#include <algorithm>

#include "accounts/custom_domains.h"
#include "accounts/join_leave.h"
#include "accounts/sharing.h"
#include "base/app_files.h"
#include "base/http/forms.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "live/events.h"
#include "live/presence.h"
#include "live/seats.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/framing.h"
#include "places/past_place.h"
#include "places/refusals.h"
#include "protocol/address.h"
#include "protocol/chats.h"
#include "protocol/edits.h"
#include "protocol/files.h"
#include "protocol/folders.h"
#include "protocol/history.h"
#include "protocol/mounts.h"
#include "protocol/posts.h"
#include "protocol/resolve.h"
#include "protocol/tree_tools.h"

namespace torvane {

namespace {

constexpr size_t kWholeBodyLimit = 4 * 1024 * 1024;

void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

void replaceBody(Request& r, std::string bytes) {
  r.contentLength = int64_t(bytes.size());
  r.body = std::make_shared<StringBody>(std::move(bytes));
}

// A shown key has a "~" and something besides it; the bare "~" is not one.
bool shownKey(const Request& r) {
  std::string key = r.pathValue("key");
  return key.find('~') != std::string::npos && key != "~";
}

// The place's location says whether it is an account's space (or the instance place).
bool spaceOfAccounts(Place& place) { return place.where().first.name.empty(); }

// Step 1: a rest "@WHO/AFTER" (or "@" alone) is another account's space, found from here.
bool intoAnotherAccount(ResponseWriter& w, Request& r, Place& place, const std::string& rest) {
  // "@ann/x" seeks "x" in the space of "ann" and "@" alone seeks with both parts empty, but "@ann"
  // without a slash returns false and stays a path of this place.
  std::string_view s = rest;
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  if (s.empty() || s[0] != '@') return false;
  bool slash = s.find('/') != std::string_view::npos;
  auto [who, after] = cutFirst(s.substr(1), '/');
  if (!slash && !who.empty()) return false;
  place.seek(w, r, who, after);
  return true;
}

// What one step inward gave: an empty place means stay here, unless answered says a response
// already went out and the caller must stop.
struct Entered {
  std::shared_ptr<Place> place;
  std::string rest;
  bool answered = false;
};

// Step 2: the first segment names a place inside this one (or one at a commit).
Entered intoInnerPlace(ResponseWriter& w, Request& r, const std::shared_ptr<Place>& place, const std::string& rest) {
  bool slash = rest.find('/') != std::string::npos;
  auto [first, after] = cutFirst(rest, '/');
  bool reading = r.method == "GET" || r.method == "HEAD";
  // A write to "inner" or "inner/" is an edit of the entry in this place, so only a write with
  // something after the slash goes in; reads enter either way.
  if (!reading && !(slash && !after.empty())) return {};
  std::shared_ptr<Place> inner;
  auto past = asOf(place, first);
  // A segment in commit form is never tried as an inner place's name, even when its commit isn't
  // found.
  if (past.commitForm) {
    if (!past.found) return {};
    inner = past.place;
  } else {
    auto got = place->enter(first);
    if (!got.found) return {};
    inner = got.place;
  }
  // The destination is written from this place, so each step inward strips its own segment:
  // "inner/b/a" goes on as "b/a". A destination outside the inner place has no path there and gets
  // 409.
  if (r.method == "MOVE") {
    auto body = smallBody(w, r);
    std::string dest = trimSlashes(body ? *body : std::string());
    if (!dest.empty()) {
      std::string prefix = first + "/";
      if (dest.rfind(prefix, 0) != 0) {
        httpError(w, "could not move", 409);
        return {nullptr, "", true};
      }
      dest = dest.substr(prefix.size());
    }
    // smallBody used up the body, so it is put back, shortened or empty, for the next reader.
    replaceBody(r, dest);
  }
  return {inner, after, false};
}

// Step 15, reads: tree answers, then the file itself.
void readHere(ResponseWriter& w, Request& r, Place& place, const std::string& path, bool folder) {
  if (!place.may(path, 1)) return notFound(w);
  auto store = place.store();
  bool json = wantsJSON(r);
  if (!folder && json && !domainPath(path, [&](const std::string& p) { return store->isFile(p); })) {
    // Something there that could not be listed answers as a folder, so that its failure is told.
    auto listed = store->list(path);
    folder = listed || !isNotExist(listed.error());
  }
  std::string agent = r.header.get("Agent");
  if (!agent.empty() && !path.empty() && path[0] != '.') {
    std::string at = path;
    if (!at.empty() && at.back() == '/') at.pop_back();
    agentWent(place.ID(), agent, at);
  }
  // Only the root's folder answer shows who is here.
  std::vector<HereRow> rows;
  if (path.empty()) rows = here(place.ID());
  if (treeAnswer(w, r, *store, path, folder, rows)) return;
  treeFile(w, r, *store, path, folder);
  if (!json) return;
  std::string reader = readerOf(r, place.ID(), path);
  if (reader.empty()) return;
  // The tag left by the answer, without its quotes, is kept as what this agent last read of the
  // path; readBase gives it back.
  std::string tag = w.header().get("ETag");
  tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
  if (!tag.empty()) readAt(reader, tag);
}

// Step 15, POST: the place's files answer posts only where the place has a folder of its own.
void postHere(ResponseWriter& w, Request& r, Place& place, const std::string& path) {
  auto [loc, root] = place.where();
  if (root.empty() || accountRoot(root)) return refuse(w, Error(notAllowed));
  std::string by = place.who();
  if (by.empty()) by = "a visitor";
  // A shown key never edits, whatever the place would allow its holder.
  bool mayEdit = !shownKey(r) && place.may(path, 3);
  auto run = [&](ResponseWriter& rw, Request& rr) {
    if (!place.may(path, 1)) return false;
    place.answer(rw, rr, path);
    return true;
  };
  posted(w, r, loc.owner, loc.name, root, place.ID(), path, by, mayEdit, place.may("", 1), run);
}

// Steps 15 and 16: PUT, MOVE and DELETE after their checks.
void editHere(ResponseWriter& w, Request& r, Place& place, const std::string& path, bool folder, const DotName& rule) {
  if (rule.writes == levelNobody) {
    auto [first, _] = cutFirst(path, '/');
    httpError(w, first + " is what happened: it's written by doing", 405);
    return;
  }
  if (!place.may(path, 3)) return notFound(w);
  auto cloudRole = place.cloudRole();
  bool cloud = cloudRole.has_value();
  auto store = place.store();
  if (cloud && roleRank(*cloudRole) < levelEdit && !theirsToSay(*store, place.who(), r.method, path))
    return refuse(w, Error(notYours));
  // Line changes and guards are judged on the whole new text, so the body is read here in full. A
  // DELETE leaves bytes empty.
  if (cloud && path.find('/') == std::string::npos && (rule.lines || rule.guard) && r.method != "MOVE") {
    std::string bytes;
    if (r.method != "DELETE") {
      bool tooLong = false;
      auto body = r.readUpTo(kWholeBodyLimit, &tooLong);
      if (!body || tooLong) {
        if (tooLong) w.closeAfterAnswer();
        return refuse(w, Error(Refusal{413, path + " holds up to 4 MB"}));
      }
      bytes = std::move(*body);
    }
    if (rule.lines) {
      // A whole line file is written as the line changes it makes, each under the sharing rules.
      store = std::make_shared<WholeLines>(store, place.who(), place.where().first);
    } else {
      auto was = store->read(path);
      // The guard judges the change from what is there; a file it can't read leaves nothing to judge by.
      if (!was && !isNotExist(was.error())) return refuse(w, Error(serverError));
      std::string old = was.value_or("");
      std::optional<std::string_view> now;
      // No value means the file goes away, which the guard can tell from writing it empty.
      if (r.method != "DELETE") now = bytes;
      if (auto err = rule.guard(place.where().first, place.who(), old, now)) return refuse(w, *err);
    }
    replaceBody(r, std::move(bytes));
  }
  // Deleting the root of an account's store asks to delete the account; it needs a store that is a
  // Closer and never reaches treeEdit.
  if (r.method == "DELETE" && path.empty() && store->self().account) {
    auto* closer = dynamic_cast<Closer*>(store.get());
    if (!closer) return refuse(w, Error(noSuchPath));
    if (auto err = closer->askDeleteAccount(handTyped(r, place.who()), r.header.get("Code"))) return refuse(w, *err);
    w.writeHeader(204);
    return;
  }
  auto loc = place.where().first;
  bool inSpace = loc.name.empty() && !loc.owner.empty();
  // Deleting a bare top name in an account's space goes on only when the hand-typed text equals
  // that name. Otherwise the answer is 202 and the person is asked: address "@ann/" and path
  // "notes" give "ann/notes".
  if (r.method == "DELETE" && inSpace && !path.empty() && path[0] != '.' &&
      path.find_first_of("/@") == std::string::npos && handTyped(r, place.who()) != path) {
    std::string address = addressOf(place.ID());
    if (!address.empty() && address[0] == '@') address.erase(0, 1);
    address = trimSlashes(address);
    w.writeHeader(202);
    askedToDelete(w, place.who(), address + "/" + path);
    return;
  }
  treeEdit(w, r, *store, path, folder, place.ID());
}

// Steps 3 to 16, on the place that holds the rest.
void routeHere(ResponseWriter& outer, Request& r, Place& place, const std::string& rest) {
  // The redirect below and the page guard depend on these request headers, so a cache must keep
  // the answers apart.
  outer.header().set("Vary", "Sec-Fetch-Dest, Sec-Fetch-Site");
  // Only a framed page gets allow-same-origin; elsewhere the sandbox gives the page an opaque
  // origin, apart from the service's own.
  outer.header().set("Content-Security-Policy",
                     isFramed(r) ? "sandbox allow-scripts allow-forms allow-popups allow-downloads allow-same-origin"
                                 : "sandbox allow-scripts allow-forms allow-popups allow-downloads");

  bool local = localPlace(place);
  const std::string* fetchDest = r.header.find("Sec-Fetch-Dest");
  bool framedAsk = fetchDest && *fetchDest == "iframe";
  std::string shownURL = framedAsk ? shownOnly(r.path, r.rawQuery, local) : "";
  if (!shownURL.empty() && (!local || r.header.get("Sec-Fetch-Site") == "same-origin")) {
    outer.header().set("Location", shownURL);
    outer.writeHeader(302);
    return;
  }

  bool shown = shownKey(r);
  if (shown) {
    bool reading = r.method == "GET" || r.method == "HEAD";
    if (reading && !plainPath(cleanTreePath(rest).first)) return notFound(outer);
    if (!reading && r.method != "POST") return notFound(outer);
  }

  // hushed holds the wrapper until this function ends, as w refers into it. The request's tag is
  // changed first, so that it is compared with tags that lack the guard's mark.
  std::optional<HushedPage> hushed;
  if (framedAsk) {
    hushing(r);
    hushed.emplace(outer);
  }
  ResponseWriter& w = hushed ? static_cast<ResponseWriter&>(*hushed) : outer;

  bool folder = !r.path.empty() && r.path.back() == '/';
  std::string path;
  if (!rest.empty()) {
    auto [clean, ok] = cleanTreePath(rest);
    if (!ok) return httpError(w, "bad path", 400);
    path = clean;
  }
  if (systemPath(path)) return notFound(w);
  if (local && place.asksCloud(path)) {
    place.serveBackstage(w, r, path);
    return;
  }

  if (path.empty() && live(r)) {
    if (!place.may("", 1)) return notFound(w);
    place.events(w, r, "");
    return;
  }

  if (path.rfind(".zull/", 0) == 0) {
    // The six characters of ".zull/" are cut, so ".zull/go/x" gives name "go" and more "x". A
    // mount that returns false lets the path go on below.
    auto [name, more] = cutFirst(std::string_view(path).substr(6), '/');
    bool answered = false;
    if (name == "here") answered = hereMount(place, w, r, more);
    else if (name == "find") answered = findMount(place, w, r, more);
    else if (name == "go" || name == "delete" || name == "signout") answered = windowMount(place, w, r, name, more);
    if (answered) return;
  }
  if (path == ".chats" || path.rfind(".chats/", 0) == 0) {
    if (chatsMount(place, w, r, path.size() > 7 ? path.substr(7) : "")) return;
  }

  if (path == "@log" && (r.method == "GET" || r.method == "HEAD") && place.may("", 1)) {
    if (auto log = readOrHistory(*place.store(), "@log")) {
      writeJSON(w, history(*log, place.chats()));
      return;
    }
  }

  if (dotLine(path)) {
    if (!place.may(path, 1)) return notFound(w);
    place.serveBackstage(w, r, path);
    return;
  }

  const DotName& rule = dotAt(spaceOfAccounts(place), path);
  if (r.method == "GET" || r.method == "HEAD") return readHere(w, r, place, path, folder);
  if (r.method == "POST") return postHere(w, r, place, path);
  if (r.method == "PUT" || r.method == "MOVE" || r.method == "DELETE") return editHere(w, r, place, path, folder, rule);
  refuse(w, Error(notAllowed));
}

// Set by makePageGuard without a lock and handed out by reference, so that must run before
// requests are served.
std::string guardText;
std::string guardID;

}  // namespace

// With "a" a place and "b" a place inside it, "a/b/c.txt" takes two turns and ends at "b" with
// rest "c.txt".
void servePlace(ResponseWriter& w, Request& r, std::shared_ptr<Place> place, std::string rest) {
  for (;;) {
    if (intoAnotherAccount(w, r, *place, rest)) return;
    auto inner = intoInnerPlace(w, r, place, rest);
    if (inner.answered) return;
    if (!inner.place) break;
    place = std::move(inner.place);
    rest = std::move(inner.rest);
  }
  routeHere(w, r, *place, rest);
}

void makePageGuard() {
  auto file = [](const char* name) {
    auto bytes = appFiles().read(name);
    return bytes ? *bytes : std::string();
  };
  std::string cursor = file("cursor.js");
  const std::string handImport = "import { Hand, Lips, poseOf } from './vendor/brand/design/hand/hand.js';";
  // hand.js is pasted ahead of cursor.js in the same module, so its names are already in scope and
  // the import must go. Only this exact spelling is cut.
  if (size_t at = cursor.find(handImport); at != std::string::npos) cursor.erase(at, handImport.size());
  guardText = "<script>" + file("look.js") + "\n" + file("hush.js") + "\n" + file("point.js") + "</script>" +
              "<script type=\"module\" async>" + file("vendor/brand/design/hand/hand.js") + cursor + "</script>";
  // The id comes from the text's hash, so a changed guard changes the framed tags and pages cached
  // with the old one no longer match.
  guardID = "+hush" + blobID(guardText).substr(0, 8);
}

const std::string& pageGuard() { return guardText; }
const std::string& hushID() { return guardID; }

void hushing(Request& r) {
  // With "+hush12345678" as the id, "abc+hush12345678" becomes "abc", the tag without the guard. A
  // tag lacking the current mark is dropped, so the whole page is sent rather than a 304.
  std::string tag = r.header.get("If-None-Match");
  std::string mark = hushID() + "\"";
  if (tag.size() >= mark.size() && tag.compare(tag.size() - mark.size(), mark.size(), mark) == 0) {
    r.header.set("If-None-Match", tag.substr(0, tag.size() - mark.size()) + "\"");
  } else {
    r.header.del("If-None-Match");
  }
}

void HushedPage::writeHeader(int code) {
  std::string tag = header().get("ETag");
  if (!tag.empty()) {
    if (tag.back() == '"') tag.pop_back();
    header().set("ETag", tag + hushID() + "\"");
  }
  if (code == 200 && header().get("Content-Type").rfind("text/html", 0) == 0) {
    page = true;
    // The guard makes the body longer than a length set before it.
    header().del("Content-Length");
  }
  inner_.writeHeader(code);
}

// The guard goes out once, within the first write of an HTML page; later writes pass unchanged.
Err HushedPage::write(std::string_view bytes) {
  if (!page || sent) return inner_.write(bytes);
  sent = true;
  size_t at = afterDoctype(bytes);
  std::string out;
  out.reserve(bytes.size() + pageGuard().size());
  out.append(bytes.substr(0, at));
  out.append(pageGuard());
  out.append(bytes.substr(at));
  return inner_.write(out);
}

size_t afterDoctype(std::string_view bytes) {
  // Lowering ASCII keeps every byte's position, so an offset in head holds in bytes too;
  // "<!DOCTYPE html>" at the start gives 15.
  std::string head = lowerASCII(bytes.substr(0, 512));
  size_t at = head.find("<!doctype");
  if (at == std::string::npos) return 0;
  size_t close = head.find('>', at);
  if (close == std::string::npos) return 0;
  return close + 1;
}

void handlePlace(ResponseWriter& w, Request& r, const std::string& key, const std::string& who,
                 const std::string& rest) {
  // Set before resolving, so the 404 carries it too; the address holds the key, which a Referer
  // header would pass on.
  w.header().set("Referrer-Policy", "no-referrer");
  auto got = resolvePlace(r, key, who, rest);
  if (!got.found) {
    httpError(w, "404 page not found", 404);
    return;
  }
  servePlace(w, r, got.place, rest);
}

}  // namespace torvane
