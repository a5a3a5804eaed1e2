/*
 * Works out what one reader may be told of the places named in an event or in presence rows, and
 * cuts the JSON down to that. Paths are collected first, PlaceSight loads the people of the places
 * they name, and the filters then ask it path by path. Collectors and filters have to cover the
 * same fields: a place the collector missed does not count in seesAll, so the uncut text could go
 * out with it. ToldEvent keeps the finished texts by reader.
 */
#include "live/shown.h"

#include "base/json/json.h"
#include "places/roles.h"

namespace torvane {
namespace {

// Readers each keep their text of an event; past this many the rest are worked out again each time.
constexpr size_t kKeptReaders = 256;

// Leaves from just past the slash, or at the path's end, where the next call yields "". In
// "ann/notes/a.md" from goes 0, 4, 10, giving "ann" and "notes". It must not exceed the path's
// length, or substr throws.
std::string segment(const std::string& path, size_t& from) {
  size_t end = path.find('/', from);
  std::string s = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
  from = end == std::string::npos ? path.size() : end + 1;
  return s;
}

bool namesNothing(const std::string& segment) { return segment.empty() || segment[0] == '.'; }

std::string within(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

bool namesPlaces(const std::string& key) { return !key.empty() && key[0] == '@'; }

std::optional<PlaceLoc> placeNamed(const std::string& key, const std::string& path) {
  if (!namesPlaces(key)) return std::nullopt;
  // Leading slashes do not count. Key "@ann" with "/notes/a.md" and key "@" with "ann/notes/a.md"
  // both name notes of ann; key "@" with "ann" alone names no place, so everyone may see it.
  size_t from = path.find_first_not_of('/');
  if (from == std::string::npos) return std::nullopt;
  std::string owner = key.substr(1);
  if (owner.empty()) {
    owner = segment(path, from);
    if (namesNothing(owner)) return std::nullopt;
  }
  std::string name = segment(path, from);
  if (namesNothing(name) || baseOf(name).empty()) return std::nullopt;
  return PlaceLoc{owner, baseOf(name)};
}

PlaceSight::PlaceSight(std::string key, const std::vector<std::string>& paths) : key_(std::move(key)) {
  for (const auto& path : paths) {
    auto loc = placeNamed(key_, path);
    // People are looked up once per place, so many paths in one place cost one lookup and are
    // judged by the same list.
    if (loc && !people_.count(*loc)) people_[*loc] = peopleAsTold(loc->owner, loc->name);
  }
}

bool PlaceSight::sees(const std::string& who, const std::string& path) const {
  auto loc = placeNamed(key_, path);
  if (!loc) return true;
  auto it = people_.find(*loc);
  return it != people_.end() && roleRank(roleAmong(*it->second, who)) >= levelSee;
}

// True for a sight without places, so an event or list that names none is told whole.
bool PlaceSight::seesAll(const std::string& who) const {
  for (const auto& [_, people] : people_)
    if (roleRank(roleAmong(*people, who)) < levelSee) return false;
  return true;
}

std::vector<std::string> pathsOfEvent(const nlohmann::json& event) {
  std::vector<std::string> out;
  if (!event.is_object()) return out;
  std::string type = event.value("type", "");
  if (type == "tree") {
    auto paths = event.find("paths");
    if (paths != event.end() && paths->is_array())
      for (const auto& p : *paths)
        if (p.is_string()) out.push_back(p.get<std::string>());
    auto dirs = event.find("dirs");
    if (dirs != event.end() && dirs->is_object()) {
      for (const auto& [folder, rows] : dirs->items()) {
        // The folder and its rows are both needed: on the key "@", "ann" names no place, but its
        // row "notes" gives "ann/notes", which does.
        out.push_back(folder);
        if (!rows.is_array()) continue;
        for (const auto& row : rows)
          if (row.is_object() && row.contains("name") && row["name"].is_string())
            out.push_back(within(folder, row["name"].get<std::string>()));
      }
    }
  } else if (type == "moved") {
    for (const char* end : {"from", "to"})
      if (event.contains(end) && event[end].is_string()) out.push_back(event[end].get<std::string>());
  }
  return out;
}

std::optional<nlohmann::json> eventShownTo(const nlohmann::json& event, const PlaceSight& sight,
                                           const std::string& who) {
  std::string type = event.is_object() ? event.value("type", "") : "";
  if (type == "moved") {
    // Half a move tells nothing true: both ends or neither.
    for (const auto& path : pathsOfEvent(event))
      if (!sight.sees(who, path)) return std::nullopt;
    return event;
  }
  // Types that name no places pass through unchanged.
  if (type != "tree") return event;
  nlohmann::json out = event;
  // had says the event listed something, left that some of it remains. An event whose lists were
  // empty from the start is still told; one emptied by the filter is not.
  bool had = false, left = false;
  auto paths = event.find("paths");
  if (paths != event.end() && paths->is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& p : *paths) {
      had = true;
      // An entry that is not a string cannot be judged and is dropped.
      if (p.is_string() && sight.sees(who, p.get<std::string>())) kept.push_back(p);
    }
    left = !kept.empty();
    out["paths"] = std::move(kept);
  }
  auto dirs = event.find("dirs");
  if (dirs != event.end() && dirs->is_object()) {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [folder, rows] : dirs->items()) {
      had = true;
      // A hidden folder takes its whole listing with it.
      if (!sight.sees(who, folder)) continue;
      nlohmann::json shown = rows;
      if (rows.is_array()) {
        shown = nlohmann::json::array();
        for (const auto& row : rows) {
          bool named = row.is_object() && row.contains("name") && row["name"].is_string();
          // A row without a name points at no place and is kept.
          if (!named || sight.sees(who, within(folder, row["name"].get<std::string>()))) shown.push_back(row);
        }
      }
      // A visible folder stays even when its rows are all hidden: {"": ["notes" row]} becomes {"":
      // []}, which counts as something left, so the event is told.
      kept[folder] = std::move(shown);
    }
    left = left || !kept.empty();
    out["dirs"] = std::move(kept);
  }
  if (had && !left) return std::nullopt;
  return out;
}

std::vector<std::string> pathsOfRows(const nlohmann::ordered_json& rows) {
  std::vector<std::string> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    for (const char* field : {"at", "hover"})
      if (row.contains(field) && row[field].is_string()) out.push_back(row[field].get<std::string>());
    if (!row.contains("sel") || !row["sel"].is_array()) continue;
    // A selected point is either a path itself or an object with the path in "at"; the filter
    // below accepts both forms.
    for (const auto& point : row["sel"]) {
      if (point.is_string()) out.push_back(point.get<std::string>());
      else if (point.is_object() && point.contains("at") && point["at"].is_string())
        out.push_back(point["at"].get<std::string>());
    }
  }
  return out;
}

nlohmann::ordered_json rowsShownTo(const nlohmann::ordered_json& rows, const PlaceSight& sight,
                                   const std::string& who) {
  if (!rows.is_array()) return rows;
  // Values that are not strings name no path and are never hidden.
  auto hidden = [&](const nlohmann::ordered_json& v) {
    return v.is_string() && !sight.sees(who, v.get<std::string>());
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Taken by value: the caller's rows serve other readers too and must stay uncut.
  for (auto row : rows) {
    if (row.is_object()) {
      // What the session is doing is told of where it is: both go together.
      if (row.contains("at") && hidden(row["at"])) {
        row.erase("at");
        row.erase("doing");
      }
      if (row.contains("hover") && hidden(row["hover"])) {
        row.erase("hover");
        row.erase("fx");
        row.erase("fy");
      }
      if (row.contains("sel") && row["sel"].is_array()) {
        nlohmann::ordered_json kept = nlohmann::ordered_json::array();
        for (const auto& point : row["sel"]) {
          // A point without "at" is tested itself; if it is an object, it is no string and
          // therefore stays.
          const nlohmann::ordered_json* at = point.is_object() && point.contains("at") ? &point["at"] : &point;
          if (!hidden(*at)) kept.push_back(point);
        }
        // A selection with no points left is removed rather than told as an empty list.
        if (kept.empty()) row.erase("sel");
        else row["sel"] = std::move(kept);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::shared_ptr<const std::string> noticeFor(const PlaceSight& sight, const std::string& who,
                                             const nlohmann::ordered_json& rows,
                                             const std::shared_ptr<const std::string>& whole,
                                             const std::function<std::string(const nlohmann::ordered_json&)>& make) {
  // Readers who see everything share one string, which saves building the same text for each.
  if (sight.seesAll(who)) return whole;
  return std::make_shared<const std::string>(make(rowsShownTo(rows, sight, who)));
}

std::shared_ptr<const std::string> ToldEvent::textFor(const std::string& who) {
  // Held while the text is made, so two streams of one reader do not both build it.
  std::lock_guard lock(mu_);
  auto it = byWho_.find(who);
  // A kept null is an answer too, meaning nothing is for this reader, so the test is on the entry
  // and not on the pointer.
  if (it != byWho_.end()) return it->second;
  std::shared_ptr<const std::string> text = whole_;
  if (!sight_.seesAll(who)) {
    auto shown = eventShownTo(event_, sight_, who);
    text = shown ? std::make_shared<const std::string>(toWire(*shown)) : nullptr;
  }
  // The cap costs time, not sameness: the sight and the event do not change, so a reader past it
  // gets an equal text worked out anew.
  if (byWho_.size() < kKeptReaders) byWho_[who] = text;
  return text;
}

}  // namespace torvane
