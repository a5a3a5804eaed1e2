#include "accounts/custom_domains.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "accounts/domains.h"
#include "accounts/signin.h"
#include "base/fs/atomic.h"
#include "base/http/answers.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/git_files.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

std::shared_ptr<const SiteProtocol>& siteSlot() {
  static auto* slot = new std::shared_ptr<const SiteProtocol>();
  return *slot;
}

std::shared_ptr<const SiteProtocol> siteProtocol() { return std::atomic_load(&siteSlot()); }

// 26 characters of the Base32 alphabet, from a cryptographic source.
std::string newSalt() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b & 31];
  return out;
}

// The visit day, in memory only: the salt and the visitors never leave it, and all of it goes at midnight UTC.
struct VisitState {
  std::string date, salt;
  std::set<std::string> seen;
  std::map<std::string, VisitDay> days;  // by place folder
};
VisitState& visitState() {
  static auto* state = new VisitState();
  return *state;
}

std::string siteFolder(const std::string& owner, const std::string& name) { return placeDir(owner, baseOf(name)); }

VisitDay readDay(const std::string& file) {
  VisitDay day;
  nlohmann::json j;
  if (!readJSON(file, j) || !j.is_object()) return day;
  auto counts = [](const nlohmann::json& o, std::map<std::string, int64_t>& into) {
    if (!o.is_object()) return;
    for (const auto& [k, v] : o.items())
      if (v.is_number_integer()) into[k] = v.get<int64_t>();
  };
  if (j.contains("people") && j["people"].is_number_integer()) day.people = j["people"].get<int64_t>();
  if (j.contains("pages")) counts(j["pages"], day.pages);
  if (j.contains("from")) counts(j["from"], day.from);
  return day;
}

std::string dayJSON(const VisitDay& day) {
  nlohmann::ordered_json j;
  j["people"] = day.people;
  j["pages"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : day.pages) j["pages"][k] = v;
  j["from"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : day.from) j["from"][k] = v;
  return toWire(j);
}

std::string beforeColon(std::string_view host) { return std::string(host.substr(0, host.find(':'))); }

// Whether the answer is a page a person opened: the browser says it navigates to a document, it is no
// prefetch, and the path is a page's.
bool pageView(const Request& r) {
  if (r.method != "GET") return false;
  const std::string& p = r.path;
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : p.substr(dot);
  if (!ext.empty() && ext != ".html") return false;
  return r.header.get("Sec-Fetch-Mode") == "navigate" && r.header.get("Sec-Fetch-Dest") == "document" &&
         !r.header.has("Sec-Purpose");
}

}  // namespace

std::string todayUTC() {
  time_t now = std::time(nullptr);
  tm g{};
  gmtime_r(&now, &g);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &g);
  return buf;
}

bool runnable(Store& store, const std::string& path) {
  auto f = store.open(path);
  if (!f || !S_ISREG(f->info.st_mode) || !(f->info.st_mode & 0111)) return false;
  char head[2];
  auto got = f->readAt(head, sizeof head, 0);
  return got && *got == 2 && head[0] == '#' && head[1] == '!';
}

void setSiteProtocol(SiteProtocol protocol) {
  std::atomic_store(&siteSlot(), std::shared_ptr<const SiteProtocol>(std::make_shared<SiteProtocol>(protocol)));
}

std::optional<DomainPlace> domainHost(const std::string& rawHost) {
  std::string host = beforeColon(rawHost);
  // The map first: most hosts are the service's own or unknown, and these are told without reading the settings.
  const ServedMap& map = servedHere();
  auto it = map.keys.find(host);
  if (it == map.keys.end()) return std::nullopt;
  std::string service = serviceDomain();
  if (host.empty() || host == service || host == "www." + service) return std::nullopt;
  // A mailbox is served too, but to letters: as a host it would be the instance place's whole root.
  if (host.find('@') != std::string::npos) return std::nullopt;
  return DomainPlace{it->second.owner, placeName(it->second.owner, it->second.name)};
}

void serveDomain(ResponseWriter& w, Request& r, const std::string& owner, const std::string& name) {
  auto site = siteProtocol();
  // Only a named place is a site; an account space or the instance place would serve folders of many places.
  if (name.empty() || owner.empty() || !site) return notFound(w);
  std::string dir = placeDir(owner, name);
  char* real = dir.empty() ? nullptr : ::realpath(dir.c_str(), nullptr);
  if (!real) return notFound(w);
  std::string root = real;
  std::free(real);

  std::string path = r.path;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (!path.empty()) {
    auto [clean, ok] = site->cleanPath(path);
    if (!ok) return notFound(w);
    path = clean;
  }
  DiskStore store(root, idByLoc(owner, name).value_or(""), "", PlaceLoc{owner, name}, roleAt(owner, name, ""));
  // A version's form is a file's name here, never a version.
  if (atRef(path).ok && !store.isFile(path)) return notFound(w);

  AnsweredWith answer(w);
  auto counted = [&] {
    if (answer.code < 400) visited(r, owner, name);
  };
  if (r.method == "POST") {
    // A site's visitor sees the place and edits nothing: they post into the dot sheets its editors made.
    std::string host = r.host;
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos)
      host.resize(colon);
    bool plain = &dotOf(path, false).rule == &plainRule();
    auto run = [plain](ResponseWriter& w, Request&) {
      if (!plain) return false;
      // Running a place's files is not here yet; its source is not shown meanwhile.
      refuse(w, Error(notBuiltYet));
      return true;
    };
    std::string id = idByLoc(owner, name).value_or("");
    if (site->posted) site->posted(answer, r, owner, name, root, id, path, host, false, true, run);
    else refuse(answer, Error(notBuiltYet));
    return counted();
  }
  if (&dotOf(path, false).rule != &plainRule()) {
    notFound(answer);
    return counted();
  }
  if (runnable(store, path)) {
    // Running a place's files is not here yet; its source is not shown meanwhile.
    refuse(answer, Error(notBuiltYet));
    return counted();
  }
  if (r.method != "GET" && r.method != "HEAD") {
    refuse(answer, Error(notAllowed));
    return counted();
  }
  answer.header().set("Access-Control-Allow-Origin", "*");
  bool folder = !r.path.empty() && r.path.back() == '/';
  if (!path.empty() && !folder && store.isFile(path + "/index.html")) {
    // Built from the clean path alone: whatever the request's path held, the answer stays on this site.
    std::string to = escapePathText("/" + path + "/");
    if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
    answer.header().set("Location", to);
    answer.writeHeader(301);
    return counted();
  }
  if (!mayAt(owner, name, "", levelSee) || !site->treeAnswer(answer, r, store, path, folder))
    site->treeFile(answer, r, store, path, folder);
  counted();
}

std::optional<std::string> domainPath(const std::string& path, const std::function<bool(const std::string&)>& isFile) {
  std::string index = path.empty() || path.back() == '/' ? path + "index.html" : path + "/index.html";
  for (const std::string& candidate : {path, index, path + ".html"})
    if (isFile(candidate)) return candidate;
  return std::nullopt;
}

std::string visitsDir(const std::string& owner, const std::string& name) {
  std::string folder = siteFolder(owner, name);
  return folder.empty() ? "" : backstageOf(folder) + "/.visits";
}

std::mutex& visitsLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

VisitDay& visitDayLocked(const std::string& owner, const std::string& name) {
  VisitState& s = visitState();
  std::string today = todayUTC();
  if (today != s.date) {
    s.date = today;
    s.salt = newSalt();
    s.seen.clear();
    s.days.clear();
  }
  std::string folder = siteFolder(owner, name);
  auto it = s.days.find(folder);
  if (it != s.days.end()) return it->second;
  return s.days[folder] = readDay(visitsDir(owner, name) + "/" + today + ".json");
}

void visited(const Request& r, const std::string& owner, const std::string& name) {
  if (!pageView(r)) return;
  std::string folder = siteFolder(owner, name);
  if (folder.empty()) return;
  std::lock_guard lock(visitsLock());
  VisitDay& day = visitDayLocked(owner, name);
  VisitState& s = visitState();

  std::string seed = s.salt;
  for (const std::string& part : {folder, clientIP(r), r.header.get("User-Agent")}) {
    seed.push_back('\0');
    seed += part;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  if (s.seen.insert(std::string(reinterpret_cast<char*>(digest), sizeof digest)).second) day.people++;

  day.pages[r.escapedPath()]++;

  std::string referer = r.header.get("Referer");
  if (!referer.empty()) {
    auto url = boost::urls::parse_uri(referer);
    if (url && url->has_authority() && !url->host().empty()) {
      std::string from = url->host();
      if (from != beforeColon(r.host)) {
        if (from.rfind("www.", 0) == 0) from.erase(0, 4);
        day.from[from]++;
      }
    }
  }
  // The answer has gone out already: a day file that can't be written is given up.
  (void)writeAtomic(visitsDir(owner, name) + "/" + s.date + ".json", dayJSON(day), 0644);
}

}  // namespace torvane
