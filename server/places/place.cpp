#include "places/place.h"

#include "base/text/strings.h"
#include "accounts/digests.h"

#include "protocol/router.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

#include "accounts/roles.h"
#include "live/chat_lists.h"
#include "live/events.h"
#include "places/account_store.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/refusals.h"

namespace torvane {

// Local places come with the machine server; until then every place is the service's.
bool localPlace(Place& place) { return false; }
namespace {

// An owner or place name that can stand as one folder name: nothing that climbs out or splits.
bool oneSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string rfc3339(int64_t ms) {
  time_t secs = time_t(ms / 1000);
  if (ms < 0 && ms % 1000 != 0) secs--;
  std::tm t{};
  gmtime_r(&secs, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

// Seconds and nanoseconds since 1970 of an RFC 3339 text; false when it does not parse.
bool parseRFC3339(const std::string& s, int64_t& secs, int64_t& nanos) {
  int y, mo, d, h, mi, se, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &n) != 6 || n != 19)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t i = 19;
  nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return false;
    offset = (oh * 60 + om) * 60 * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  secs = int64_t(timegm(&t)) - offset;
  return true;
}

// Lexical clean of a "/"-joined path: no empty or "." steps, ".." takes back one step; "." when nothing is left.
std::string cleanJoin(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) joined += (i ? "/" : "") + parts[i];
  bool rooted = !joined.empty() && joined[0] == '/';
  std::vector<std::string> steps;
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    std::string step = joined.substr(at, end - at);
    if (step == "..") {
      if (!steps.empty() && steps.back() != "..") steps.pop_back();
      else if (!rooted) steps.push_back(step);
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < steps.size(); i++) out += (i ? "/" : "") + steps[i];
  return out.empty() ? "." : out;
}

void appendChats(std::vector<ChatMeta>& out, std::vector<ChatMeta> more) {
  for (auto& c : more) out.push_back(std::move(c));
}

}  // namespace

PlaceLoc in(const PlaceLoc& loc, const std::string& segment) {
  size_t slash = segment.find('/');
  if (slash != std::string::npos) {
    std::string owner = segment.substr(0, slash);
    return {owner, placeName(owner, segment.substr(slash + 1))};
  }
  if (!loc.owner.empty()) return {loc.owner, placeName(loc.owner, segment)};
  return {segment, ""};
}

bool mayWith(const std::string& role, const std::string& path, int level) {
  const DotName& rule = dotAt(false, path);
  int rank = roleRank(role);
  return level < levelEdit ? rank >= rule.reads : rank >= rule.writes;
}

std::shared_ptr<CloudPlace> cloudAt(const std::string& owner, const std::string& name, const std::string& caller,
                                    bool wordProven) {
  auto p = std::make_shared<CloudPlace>();
  p->loc = {owner, name};
  p->id = accountID(owner);
  if (!name.empty()) p->id = idByLoc(owner, name).value_or("");
  p->caller = caller;
  p->role = roleAt(owner, name, caller);
  if (wordProven && p->role.empty()) p->role = "see";
  return p;
}

PlaceFound placeFor(const std::string& owner, const std::string& name, const std::string& caller) {
  // Names come from paths and bodies: one that is no single folder name names nothing, before any file is read.
  if (!owner.empty() && !oneSegment(owner)) return {};
  if (!name.empty() && !oneSegment(name)) return {};
  if (owner.empty() && !name.empty()) return {};
  auto p = cloudAt(owner, name, caller, false);
  bool found;
  if (!name.empty()) found = !p->id.empty() && p->may("", levelSee);
  else found = owner.empty() || accountExists(owner);
  if (!found) return {};
  return {p, true};
}

void CloudPlace::answer(ResponseWriter& w, Request& r, const std::string& path) {
  // Running a place's files on the server is not here yet.
  r.path = "/" + path;
  refuse(w, Error(notBuiltYet));
}

std::vector<ChatMeta> CloudPlace::chats() {
  std::vector<ChatMeta> out;
  if (!loc.name.empty() || loc.owner.empty()) {
    out = placeChatList(loc.owner, loc.name, caller);
  } else {
    std::vector<std::string> gathered{loc.owner};
    bool mine = caller == loc.owner;
    // One walk of every place gives both the sharing owners and the places to list.
    auto places = memberPlaces(caller);
    if (mine)
      for (auto& o : sharedWith(loc.owner, places)) gathered.push_back(o);
    for (const auto& o : gathered)
      if (mayAt(o, "", caller, levelView)) appendChats(out, placeChatList(o, "", caller));
    std::set<std::string> owners(gathered.begin(), gathered.end());
    for (const auto& at : places)
      if (owners.count(at.owner)) appendChats(out, placeChatList(at.owner, at.name, caller));
    if (mine && mayAt("", "", caller, levelView)) {
      auto top = placeChatList("", "", caller);
      for (auto& c : top) c.place = "/";
      appendChats(out, std::move(top));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ChatMeta& a, const ChatMeta& b) { return a.updated > b.updated; });
  return out;
}

PlaceFound CloudPlace::enter(const std::string& name) {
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
  if (path.find('/') == std::string::npos) return false;
  auto [name, rest] = cutFirst(after, '/');
  if (!oneSegment(owner) || !oneSegment(name) || level != levelSee) return false;
  return mayWith(roleAt(owner, name, caller), rest, levelSee);
}

bool CloudPlace::mayAccount(const std::string& path, int level) {
  auto [first, rest] = cutFirst(path, '/');
  int rank = roleRank(role);
  bool owner = !caller.empty() && caller == loc.owner;
  if (first.empty()) return owner || level < levelEdit;
  auto rule = dotRules().find(first);
  if (rule != dotRules().end()) {
    int needed = level < levelEdit ? rule->second.reads : rule->second.writes;
    if (needed == levelAccount) return owner;
    if (needed == levelSee && rank == 0) return seesAny(loc.owner, caller);
    return rank >= needed;
  }
  // Anything else names a place of this owner; "." and ".." would name none but read files outside it.
  if (!oneSegment(first)) return false;
  if (rest.empty() && level == levelEdit && placeExists(loc.owner, first)) return mayAt(loc.owner, first, caller, levelOwn);
  if (!rest.empty() || level != levelEdit) return mayWith(roleAt(loc.owner, first, caller), rest, level);
  return rank > levelView;
}

void CloudPlace::seek(ResponseWriter& w, Request& r, const std::string& at, const std::string& rest) {
  std::string key = r.pathValue("key");
  std::string as = caller;
  if (key.find('~') != std::string::npos && key != "~") as = "";  // a shown key names no person
  auto [owner, name] = cutFirst(at, '/');
  auto got = placeFor(owner, name, as);
  if (!got.found) {
    httpError(w, "no such address", 404);
    return;
  }
  servePlace(w, r, got.place, rest);
}

void CloudPlace::serveBackstage(ResponseWriter& w, Request& r, const std::string& path) {
  if (loc.name.empty() && r.method != "GET" && roleRank(role) < levelView) {
    httpError(w, "404 page not found", 404);
    return;
  }
  // Sharing is not here yet.
  (void)path;
  refuse(w, Error(notBuiltYet));
}

std::shared_ptr<Store> CloudPlace::store() {
  if (loc.name.empty()) return std::make_shared<AccountStore>(loc.owner, caller);
  return std::make_shared<DiskStore>(placeDir(loc.owner, loc.name), id, caller, loc, role);
}

std::pair<PlaceLoc, std::string> CloudPlace::where() { return {loc, placeDir(loc.owner, loc.name)}; }

std::string chatName(const std::string& name, const std::vector<ChatMessage>& pins) {
  if (!name.empty()) return name;
  for (const auto& m : pins) {
    bool blank = std::all_of(m.text.begin(), m.text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (!blank) return glimpse(m.text, 80);
  }
  return "";
}

nlohmann::ordered_json history(std::string_view logBytes, const std::vector<ChatMeta>& chats) {
  std::vector<nlohmann::ordered_json> records;
  try {
    auto log = nlohmann::ordered_json::parse(logBytes);
    if (log.is_array())
      for (auto& r : log)
        if (r.is_object()) records.push_back(std::move(r));
  } catch (const std::exception&) {
    records.clear();
  }
  for (const auto& c : chats) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["date"] = rfc3339(c.when != 0 ? c.when : c.created);
    r["author"] = c.author;
    std::string subject = chatName(c.name, c.pins);
    r["subject"] = subject.empty() ? "a chat" : subject;
    r["chat"] = cleanJoin({c.place.empty() ? "." : c.place, ".chats", c.id});
    r["state"] = c.state;
    records.push_back(std::move(r));
  }
  struct Dated {
    bool ok;
    int64_t secs, nanos;
  };
  std::vector<std::pair<Dated, size_t>> order;
  for (size_t i = 0; i < records.size(); i++) {
    Dated d{false, 0, 0};
    if (records[i].contains("date")) {
      const auto& v = records[i]["date"];
      std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      d.ok = parseRFC3339(text, d.secs, d.nanos);
    }
    order.push_back({d, i});
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.ok != b.first.ok) return a.first.ok;
    if (!a.first.ok) return false;
    if (a.first.secs != b.first.secs) return a.first.secs > b.first.secs;
    return a.first.nanos > b.first.nanos;
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& [d, i] : order) out.push_back(std::move(records[i]));
  return out;
}

}  // namespace torvane
