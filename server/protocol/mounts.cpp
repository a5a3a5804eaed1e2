/*
 * Answers requests about who is present in a place, searches it and signals a person's open
 * windows, and holds the checks on typed confirmations, chat files and outside addresses. A mount
 * function returns true once it has written a reply, and false, with the response untouched, when
 * the path is not its own. A place the caller may not see gets the same 404 as a missing page.
 * Signals go out through the shared subscriber table, which is read under its lock.
 */
#include "protocol/mounts.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include <re2/re2.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "accounts/signin.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "keeper/local_accounts.h"
#include "keeper/machine.h"
#include "live/chat_files.h"
#include "live/events.h"
#include "live/presence.h"
#include "live/seats.h"
#include "live/shown.h"
#include "live/subscribers.h"
#include "places/apex.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/names.h"

namespace torvane {

namespace {

void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

std::vector<std::string> wordsOf(const std::string& query) {
  std::vector<std::string> out;
  std::istringstream in(lowerASCII(query));
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// One matching word is enough. The words must already be lowercase, as wordsOf leaves them, since
// only the text is lowered here.
bool matches(const std::string& text, const std::vector<std::string>& words) {
  std::string low = lowerASCII(text);
  for (const auto& w : words)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// The target of a window signal from the verb and the body.
std::string targetOf(Place& place, const std::string& verb, const std::string& body) {
  if (verb == "signout") return "";
  if (verb == "go") {
    // A full address must pass siteAt. If it does not, the target is empty and windowMount answers
    // 400.
    if (body.find("://") != std::string::npos) return siteAt(body);
    // A plain path is taken from this place's root, with or without a leading slash: "docs/a.md"
    // and "/docs/a.md" give the same target. An empty body, ".." and "@" addresses are returned as
    // they came.
    if (!body.empty() && body != ".." && body[0] != '@') {
      std::string addr = addressOf(place.ID());
      if (!addr.empty() && addr.back() == '/') addr.pop_back();
      std::string rest = !body.empty() && body[0] == '/' ? body.substr(1) : body;
      return addr + "/" + rest;
    }
    return body;
  }
  if (body.empty() || body == "." || body == "/") return addressOf(place.ID());
  return body;
}

}  // namespace

// An empty rest lists who is here; otherwise rest is a single name, and the request streams its
// events, stops its run or records its presence. A stream request is recognised before the method
// is looked at.
bool hereMount(Place& place, ResponseWriter& w, Request& r, const std::string& rest) {
  if (rest.find('/') != std::string::npos || !place.may("", 1)) {
    notFound(w);
    return true;
  }
  if (rest.empty()) {
    if (r.method != "GET" && r.method != "HEAD") {
      refuse(w, Error(notAllowed));
      return true;
    }
    nlohmann::ordered_json rows = rowsJSON(here(place.ID()));
    // Where people are in an account space names its places: the reader is shown only those it may see.
    if (namesPlaces(place.ID())) rows = rowsShownTo(rows, PlaceSight(place.ID(), pathsOfRows(rows)), place.who());
    writeJSON(w, rows);
    return true;
  }
  if (live(r)) {
    place.events(w, r, rest);
    return true;
  }
  if (r.method == "DELETE") {
    if (stopRun(place.ID(), rest)) w.writeHeader(204);
    else notFound(w);
    return true;
  }
  if (r.method == "PUT") {
    // A longer record is cut, not refused: presence is best effort.
    auto body = r.readUpTo(65536);
    std::string bytes = body ? *body : std::string();
    setHere(localPlace(place) ? place.where().second : "", place.ID(), rest, bytes);
    w.writeHeader(204);
    return true;
  }
  notFound(w);
  return true;
}

bool findMount(Place& place, ResponseWriter& w, Request& r, const std::string& rest) {
  if (!rest.empty()) return false;
  if (r.method != "GET") {
    refuse(w, Error(notAllowed));
    return true;
  }
  if (!place.may("", 1)) {
    notFound(w);
    return true;
  }
  std::string q = trimSpace(r.query("q"));
  if (q.empty()) {
    httpError(w, "find what?", 400);
    return true;
  }
  auto store = place.store();
  // Access is asked for each path, not just for the place, so a result the caller may not see is
  // left out of the text.
  std::string text = findIn(*store, q, [&](const std::string& p) { return place.may(p, 1); });
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write(text);
  return true;
}

// Searches with git when the store can list its files that way, covering file names and contents.
// Otherwise it matches only names, in the store's rows and one level below them. Name matches come
// before content matches in the git branch, so they are the first to fill the 60 lines returned.
std::string findIn(Store& store, const std::string& query, const std::function<bool(const std::string&)>& sees) {
  auto words = wordsOf(query);
  std::vector<std::string> results;
  // Tracked files and untracked ones that are not ignored. The -z output is unquoted and ends each
  // name with a NUL, which leaves an empty last piece to skip.
  auto files = store.git({"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (files) {
    for (std::string_view name : splitOn(*files, '\0')) {
      std::string p(name);
      if (!p.empty() && matches(p, words) && sees(p)) results.push_back(p);
    }
    for (const auto& word : words) {
      // -F takes the word literally and -e keeps a word starting with "-" from being read as an
      // option. Each word has its own run, so a line holding two of the words can appear twice,
      // and a failed run loses only that word's matches.
      auto found = store.git({"grep", "-z", "-n", "-I", "-i", "-F", "--max-count=3", "--untracked", "-e", word});
      if (!found) continue;
      std::string text = trimSpace(*found);
      for (std::string_view piece : splitOn(text, '\n')) {
        std::string line(piece);
        if (line.empty()) continue;
        size_t nul = line.find('\0');
        if (nul == std::string::npos) continue;
        std::string path = line.substr(0, nul);
        // Checked before the line is used, because the result would show the file's contents as
        // well as its name.
        if (!sees(path)) continue;
        std::string rest = line.substr(nul + 1);
        size_t second = rest.find('\0');
        if (second != std::string::npos) rest[second] = ':';
        std::string result = path + ":" + rest;
        // Cut by runes, not bytes, so a multibyte character is not split; the ellipsis is added
        // only when something was removed.
        if (std::string cut = firstRunes(result, 160); cut.size() < result.size()) result = cut + "…";
        results.push_back(result);
      }
    }
  } else {
    Self self = store.self();
    std::vector<Row> rows;
    auto* account = dynamic_cast<AccountStore*>(&store);
    if (account && account->owner.empty()) {
      // The instance lists public places; a search covers every place the caller may see.
      rows = seen("", account->who);
    } else if (auto listed = store.list("")) {
      rows = std::move(*listed);
    }
    std::string prefix = self.key.empty() ? "" : self.key + "/";
    for (const auto& row : rows) {
      std::string rel = row.key.empty() ? row.name : row.key;
      // Within an account, results are named relative to it: with the prefix "alice/", the key
      // "alice/notes" is shown and checked as "notes".
      if (!prefix.empty() && rel.rfind(prefix, 0) == 0) rel = rel.substr(prefix.size());
      if (!sees(rel)) continue;
      if (matches(rel, words)) results.push_back(rel + "/");
      if (!row.dir) continue;
      // The full key is used here, since rel may have lost the account's prefix.
      auto inner = store.inner(row.key.empty() ? rel : row.key);
      if (!inner.ok || !inner.store) continue;
      auto kids = inner.store->list(inner.rest);
      if (!kids) continue;
      for (const auto& kid : *kids) {
        std::string path = rel + "/" + kid.name;
        if (matches(kid.name, words) && sees(path)) results.push_back(path);
      }
    }
  }
  if (results.empty()) return "nothing holds " + trimSpace(query) + "\n";
  std::string out;
  for (size_t i = 0; i < results.size() && i < 60; ++i) out += results[i] + "\n";
  return out;
}

bool windowMount(Place& place, ResponseWriter& w, Request& r, const std::string& verb, const std::string& rest) {
  if (!rest.empty()) return false;
  if (r.method != "POST") {
    refuse(w, Error(notAllowed));
    return true;
  }
  std::string who = place.who();
  bool machine = localPlace(place);
  // Signing out needs no access to the place, but the other verbs do. Only a local place accepts a
  // caller without a name.
  if ((!machine && who.empty()) || (verb != "signout" && !place.may("", 1))) {
    notFound(w);
    return true;
  }
  // A longer body is cut, not refused.
  auto body = r.readUpTo(4096);
  std::string at = targetOf(place, verb, trimSpace(body ? *body : std::string()));
  if (verb == "go" && at.empty()) {
    httpError(w, "go where?", 400);
    return true;
  }
  if (!at.empty() && at[0] == '@') at = at.substr(1);
  at = trimSlashes(at);
  if (verb == "delete") {
    // A version suffix is dropped, since a deletion concerns the whole address:
    // "@alice/notes@head" has lost its first "@" above and becomes "alice/notes".
    askedToDelete(w, who, at.substr(0, at.find('@')));
    return true;
  }
  signalWindows(who, verb, at);
  if (verb == "go") {
    w.writeHeader(204);
    return true;
  }
  // Reached by verbs other than delete and go, after the windows have been signalled.
  if (!machine && !who.empty()) renewToken(who);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write("signed out: signing in again is the email in the ask bar and the code it mails\n");
  return true;
}

// Sends one signal to each browser session of who, or to the sessions of everyone when who is
// empty. Subscriptions without a session are passed over.
void signalWindows(const std::string& who, const std::string& type, const std::string& at) {
  nlohmann::ordered_json sig;
  sig["at"] = at;
  sig["type"] = type;
  StreamItem item{0, std::make_shared<const std::string>(toWire(sig))};
  std::set<std::string> done;
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  for (auto& [key, entries] : subs.byKey) {
    for (auto& [id, e] : entries) {
      if (e.sub.session.empty() || (!who.empty() && e.sub.who != who)) continue;
      std::string session = e.sub.who + '\0' + e.sub.session;
      if (done.count(session)) continue;
      // A session counts as done only when a send succeeds, so if one of its subscriptions can't
      // take the item, another still may.
      if (e.ch.trySend(item)) done.insert(session);
    }
  }
}

// Deletes nothing itself: it signals the person's windows and tells the caller that the answer
// lies with them.
void askedToDelete(ResponseWriter& w, const std::string& who, const std::string& address) {
  signalWindows(who, "delete", address);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write("only a person deletes " + apexAt({address}) +
          ": zull is asking them to type its name, and it goes only if they do\n");
}

std::string handTyped(const Request& r, const std::string& who) {
  // Only a person's own browser session confirms: never a bearer token, never another site's request.
  std::string site = r.header.get("Sec-Fetch-Site");
  // An absent Sec-Fetch-Site is accepted, as not every client sends it; "same-site" and
  // "cross-site" are refused.
  if (r.header.has("Authorization") || !(site.empty() || site == "same-origin" || site == "none")) return "";
  std::string cookie = cookieOf(r, "zull");
  // The token the request is judged by must be the cookie itself, so one supplied in another way
  // does not confirm.
  if (cookie.empty() || tokenFromRequest(r) != cookie) return "";
  auto account = accountByToken(cookie);
  bool theirs = account && *account == who;
  std::string machine = signedIn();
  // The cookie must belong to who or equal the machine's own sign-in. An empty machine token is
  // ruled out first. Refusals return the same empty text as a missing Typed header.
  if (!theirs && (machine.empty() || cookie != machine)) return "";
  return r.header.get("Typed");
}

// Decides whether who may change a chat file; paths outside chats are not judged here and pass. An
// existing file is judged by the author written in it, and a move is refused to everyone.
bool theirsToSay(Store& store, const std::string& who, const std::string& method, const std::string& path) {
  auto chat = chatFile(path);
  if (!chat.ok) return true;
  if (method == "MOVE") return false;
  std::string file = ".chats/" + chat.chat + "/" + (chat.rest.empty() ? "chat.json" : chat.rest);
  auto bytes = store.read(file);
  // Only a chat not there yet is anyone's to start; one that can't be read is no one's to change.
  if (!bytes) return isNotExist(bytes.error()) && method == "PUT";
  std::string author;
  try {
    auto j = nlohmann::json::parse(*bytes);
    if (j.is_object() && j.contains("author") && j["author"].is_string()) author = j["author"];
  } catch (const std::exception&) {
  }
  // Broken JSON or a missing author leaves the name empty, which matches no one, not even a caller
  // without a name.
  if (author.empty() || author != who) return false;
  // The author may change a file inside the chat, but the chat as a whole they may only delete.
  if (!chat.rest.empty()) return true;
  return method == "DELETE";
}

// True when the address names a whole account or place, not something inside it: "@alice" and
// "@alice/notes" pass, while "@alice/notes/docs" has two slashes and "@alice/notes@head" carries a
// version.
bool whole(const std::string& address) {
  if (address == "." || address == "/") return true;
  if (address.empty() || address[0] != '@') return false;
  std::string rest = trimSlashes(address.substr(1));
  if (rest.empty() || rest.find('@') != std::string::npos) return false;
  return std::count(rest.begin(), rest.end(), '/') <= 1;
}

std::string siteAt(const std::string& word) {
  if (word.empty() || word[0] == '@') return "";
  std::string url = word;
  if (word.find("://") == std::string::npos) {
    static const RE2 looksLikeHost(R"((?i)^[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}(/\S*)?$)");
    if (!RE2::FullMatch(word, looksLikeHost)) return "";
    // A file name such as notes.md stays a file: only the host part's ending is asked about.
    std::string ext = extOf(word.substr(0, word.find('/')));
    if (!ext.empty() && drawnExts().count(ext)) return "";
    url = "https://" + word;
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "";
  std::string scheme = lowerASCII(parsed->scheme());
  std::string host = lowerASCII(parsed->host());
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string apex = lowerASCII(serviceDomain());
  // The service's own domain and its subdomains are not outside sites. The compared ending
  // includes the dot, so another domain that merely ends in the same letters is not caught, and
  // the size test keeps the subtraction from wrapping.
  if (host == apex ||
      (host.size() > apex.size() && host.compare(host.size() - apex.size() - 1, std::string::npos, "." + apex) == 0))
    return "";
  // parsed only views the text in url, so normalizing needs an owning copy.
  boost::urls::url normal(*parsed);
  normal.normalize();
  return std::string(normal.buffer());
}

}  // namespace torvane
