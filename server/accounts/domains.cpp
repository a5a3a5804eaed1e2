/*
 * Keeps one map from each served domain, www alias and mailbox to its place, built from the
 * places' ".domains" lines, and judges every change of those lines. A change runs from domainsSaid
 * to redomains, whose line writer calls domainsMoved as its guard; that has judgeLine weigh the
 * new lines against the current map. Once the write is through, the map is dropped and the next
 * look builds it again. Readers take it from served() under the lock, or from servedHere(), where
 * each thread keeps its own hold until the turn counter moves. The sitemap uses none of this.
 */
#include "accounts/domains.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "accounts/cloud_services.h"
#include "accounts/mailboxes.h"
#include "accounts/people.h"
#include "accounts/signin.h"
#include "base/dns/resolver.h"
#include "base/fs/read_whole.h"
#include "base/settings.h"
#include "base/text/strings.h"
#include "places/account_files.h"
#include "places/apex.h"
#include "places/disk_store.h"
#include "places/lines.h"
#include "places/names.h"
#include "places/refusals.h"
#include "places/roles.h"
#include "places/walks.h"

namespace torvane {
namespace {

constexpr auto kLookupLimit = std::chrono::seconds(2);

bool isMailbox(const std::string& key) { return key.find('@') != std::string::npos; }

// A string equal to the tail doesn't count: something must stand before it.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The served lock guards the cached map; a build holds it throughout, so two first looks build once.
std::mutex& servedLock() {
  // Never destroyed, so a thread still running while the process exits can lock it.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Null means the map must be built. Read or reset it only with servedLock held.
std::shared_ptr<const ServedMap>& servedSlot() {
  static auto* slot = new std::shared_ptr<const ServedMap>();
  return *slot;
}

// Reads the instance place's lines first, then those of the other places. It runs under
// servedLock, so nothing it calls may ask for served().
std::shared_ptr<const ServedMap> buildServed() {
  auto out = std::make_shared<ServedMap>();
  std::map<std::string, PlaceLoc> aliases;
  auto take = [&](const std::string& owner, const std::string& name) {
    std::string bytes;
    readWhole(lineFile(PlaceLoc{owner, name}, ".domains"), bytes);
    for (const auto& [key, rest] : linesOf(bytes)) {
      // With the rest "draft", a line of the place "notes" serves "notes@draft"; with an empty
      // rest it serves "notes" itself.
      std::string servedName = rest.empty() ? name : name + "@" + rest;
      // A branch line waits for its branch; the map is made again when lines change or places move.
      if (!rest.empty() && !isDir(placeDir(owner, servedName))) continue;
      PlaceLoc at{owner, servedName};
      out->keys[key] = at;
      std::string alias = wwwOf(key);
      if (!alias.empty()) aliases[alias] = at;
    }
  };
  take("", "");
  eachLoc(take);
  for (const auto& [alias, at] : aliases) out->keys.emplace(alias, at);
  // Branch names are cut to their base, so a place's head and branches share one list. Walking the
  // sorted map fills each list in byte order, which domainsOf counts on.
  for (const auto& [key, at] : out->keys)
    if (!isMailbox(key)) out->byPlace[PlaceLoc{at.owner, baseOf(at.name)}].push_back(key);
  return out;
}

bool servesThere(const ServedMap& map, const std::string& key, const std::string& owner, const std::string& base) {
  auto it = map.keys.find(key);
  return it != map.keys.end() && it->second.owner == owner && baseOf(it->second.name) == base;
}

// Judges one new or changed line. A key held by another place is refused first, so further down a
// key found in the map is known to be this place's own.
Err judgeLine(const std::string& owner, const std::string& name, const std::string& key, const Lines& now,
              const ServedMap& map) {
  std::string base = baseOf(name);
  auto it = map.keys.find(key);
  if (it != map.keys.end() && (it->second.owner != owner || baseOf(it->second.name) != base))
    return Error(Refusal{409, key + " serves another place"});
  std::string service = serviceDomain();
  if (isMailbox(key)) {
    auto [local, domain] = cutFirst(key, '@');
    if (domain != service) {
      bool servedHere = (now.count(domain) && !isMailbox(domain)) || servesThere(map, domain, owner, base);
      if (name.empty() || !servedHere || !mailboxWord(local) || serviceSubdomain(domain))
        return Error(Refusal{409, key + " needs " + domain + " served here first"});
      return mayWriteFrom(domain);
    }
    bool instance = owner.empty() && name.empty();
    // A mailbox the instance place already has stays free for it, so its line can be changed even
    // if the word is reserved or an account has taken it since.
    bool free = it != map.keys.end() || (!accountExists(local) && !nameReserved(local));
    if (!instance || !validName(local) || !mailboxWord(local) || !free)
      return Error(Refusal{409, key + " isn't available"});
    return std::nullopt;
  }
  if (name.empty() || !validDomain(key)) return Error(Refusal{400, key + " isn't a domain"});
  if (!subdomainAllowed(owner, key)) return Error(Refusal{409, key + " isn't available"});
  // The DNS lookup comes last because it can take 2 s. Service subdomains skip it.
  if (!serviceSubdomain(key) && !domainPointsHere(key))
    return Error(Refusal{409, "point " + key + " at " + publicIP() + " first"});
  return std::nullopt;
}

// Works byte by byte on the input alone, so an "&" it wrote itself is never escaped again: "a&b"
// becomes "a&amp;b". UTF-8 passes unchanged.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string utcDate(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &g);
  return buf;
}

}  // namespace

bool validDomain(const std::string& domain) {
  static const RE2* chars = new RE2("[A-Za-z0-9.-]+");
  std::string service = serviceDomain();
  // The order matters: the pattern needs at least one character, so front() and back() are never
  // called on an empty string.
  return domain.size() <= 253 && RE2::FullMatch(domain, *chars) && domain.find('.') != std::string::npos &&
         domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string::npos && domain != service &&
         domain != "www." + service;
}

bool serviceSubdomain(const std::string& domain) {
  std::string tail = "." + serviceDomain();
  // For the service domain "example.org", "blog.example.org" is one, but "a.blog.example.org" and
  // "example.org" are not.
  return endsWith(domain, tail) && domain.substr(0, domain.size() - tail.size()).find('.') == std::string::npos;
}

std::string wwwOf(const std::string& domain) {
  if (domain.rfind("www.", 0) == 0 || isEmail(domain) || domain.find('.') == std::string::npos ||
      serviceSubdomain(domain))
    return "";
  return "www." + domain;
}

bool subdomainAllowed(const std::string& owner, const std::string& domain) {
  std::string tail = "." + serviceDomain();
  // Domains outside the service domain pass here; judgeLine still asks whether they point here.
  if (!endsWith(domain, tail)) return true;
  // Everything before the service domain is the word, so a dotted one is refused rather than taken for custom.
  std::string word = domain.substr(0, domain.size() - tail.size());
  if (word.find('.') != std::string::npos || nameReserved(word)) return false;
  if (!accountExists(word)) return true;
  return lowerASCII(owner) == lowerASCII(word);
}

bool domainPointsHere(const std::string& domain) {
  const std::string& here = publicIP();
  if (here.empty()) return false;
  FixedResolver resolver(setting("TORVANE_DNS_RESOLVER", "1.1.1.1"));
  auto found = resolver.lookupHost(domain, kLookupLimit);
  if (!found) return false;
  // One matching address is enough, even when the domain lists others too.
  return std::find(found->begin(), found->end(), here) != found->end();
}

// The returned pointer keeps its map alive after domainsChanged drops it, so a reader can finish
// with the old one.
std::shared_ptr<const ServedMap> served() {
  std::lock_guard lock(servedLock());
  auto& slot = servedSlot();
  if (!slot) slot = buildServed();
  return slot;
}

namespace {
// Goes up with every dropped map, so a thread can tell without the lock that its own hold is out
// of date.
std::atomic<uint64_t>& servedTurn() {
  static std::atomic<uint64_t> turn{0};
  return turn;
}
}  // namespace

void domainsChanged() {
  std::lock_guard lock(servedLock());
  servedSlot().reset();
  servedTurn()++;
}

const ServedMap& servedHere() {
  thread_local std::shared_ptr<const ServedMap> held;
  thread_local uint64_t seen = 0;
  // The turn is read before the map. If a change moves it from 4 to 5 in between, the thread holds
  // a newer map marked 4 and merely fetches once more. Read the other way round, an old map could
  // be marked 5 and stay.
  uint64_t turn = servedTurn().load(std::memory_order_acquire);
  // The test of held is needed at the start, when seen and the turn are both 0.
  if (!held || seen != turn) {
    held = served();
    seen = turn;
  }
  return *held;
}

std::vector<std::string> domainsOf(const std::string& owner, const std::string& name) {
  auto map = served();
  std::string base = baseOf(name);
  auto it = map->byPlace.find(PlaceLoc{owner, base});
  if (it == map->byPlace.end()) return {};
  std::vector<std::string> head, others;
  for (const auto& key : it->second) {
    // at() can't miss: byPlace was filled from the keys of this same map.
    const PlaceLoc& at = map->keys.at(key);
    (placeName(owner, at.name) == base ? head : others).push_back(key);
  }
  // The map's keys are in byte order already.
  head.insert(head.end(), others.begin(), others.end());
  return head;
}

Err domainsMoved(const std::string& owner, const std::string& name, std::string_view oldBytes,
                 std::string_view newText) {
  Lines old = linesOf(oldBytes), now = linesOf(newText);
  auto map = served();
  for (const auto& [key, rest] : now) {
    auto was = old.find(key);
    // Unchanged lines aren't judged again, so a domain whose DNS has since moved away doesn't
    // block edits of other lines. A key moved to another branch has a new rest and is judged.
    if (was != old.end() && was->second == rest) continue;
    if (auto err = judgeLine(owner, name, key, now, *map)) return err;
  }
  return std::nullopt;
}

Err redomains(const PlaceLoc& at, const std::map<std::string, std::string>& changes) {
  auto guard = [&](std::string_view old, std::string_view now) { return domainsMoved(at.owner, at.name, old, now); };
  if (auto err = relines(at, ".domains", changes, guard)) return err;
  // Only after the write: dropped earlier, the map could be built again from the old lines and
  // kept.
  domainsChanged();
  return std::nullopt;
}

Err domainsSaid(const std::string& caller, const std::string& owner, const std::string& name,
                const std::map<std::string, std::string>& changes) {
  // One mailbox key without the owner's level refuses the whole change before anything is written.
  for (const auto& [key, _] : changes)
    if (isMailbox(key) && !mayAt(owner, name, caller, levelOwn)) return Error(noSuchPath);
  return redomains(PlaceLoc{owner, baseOf(name)}, changes);
}

void handleSitemap(ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "application/xml; charset=utf-8");
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  std::set<std::string> owners;
  for (const auto& row : listPublicPlaces()) {
    // The places come newest first, so an owner's own address goes before the first of theirs.
    if (owners.insert(row.owner).second)
      out += "<url><loc>" + xmlEscape("https://" + apexAt({row.owner})) + "</loc></url>\n";
    int64_t made = mtimeOf(placeDir(row.owner, row.name));
    // A folder without a usable change time gets today's date.
    time_t when = made > 0 ? time_t(made) : std::time(nullptr);
    out += "<url><loc>" + xmlEscape("https://" + apexAt({row.owner, escapePathSegment(row.name)})) + "</loc><lastmod>" +
           utcDate(when) + "</lastmod></url>\n";
  }
  out += "</urlset>\n";
  w.write(out);
}

namespace {

// The map holds places by owner and name, so a rename or deletion makes its entries stale.
class DomainNews : public PlaceNews {
 public:
  void placesMoved() override { domainsChanged(); }
};

}  // namespace

std::shared_ptr<PlaceNews> domainNews() { return std::make_shared<DomainNews>(); }

}  // namespace torvane
