/*
 * Gives an agent's run a presence session of its own in a place and moves that session's record as
 * the agent works. sitFor resolves the folder to its place, sits there through sit, and files the
 * run's stop under the place and row id, where stopRun looks it up. The current record lives in
 * the subscribers table: updates copy it out, change it and hand it to setHere, which takes the
 * lock anew. doingOf turns a tool call into a line and a path of the kind a seat's doing takes.
 */
#include "live/seats.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/json/json.h"
#include "base/task/task.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "live/events.h"
#include "live/presence.h"
#include "live/subscribers.h"
#include "places/repos.h"

namespace torvane {
namespace {

SeatPlaces& places() {
  static auto* p = new SeatPlaces();
  return *p;
}

// Guards the stop table alone and is released before a stop or a leave is called, since those may
// come back for it.
std::mutex seatsMu;
// The place id, a NUL and the row id -> the stop of the run seated there.
std::map<std::string, std::function<void()>>& seats() {
  static auto* s = new std::map<std::string, std::function<void()>>();
  return *s;
}

// The NUL is added as a char; as the literal "\0" it would append nothing. It keeps "ab" with "c"
// apart from "a" with "bc".
std::string seatKey(const std::string& id, const std::string& row) { return id + '\0' + row; }

// A path cleaned of "." and ".." steps and of a trailing "/".
std::string cleaned(const std::string& path) {
  // Works on the text alone, without touching the disk or resolving links: "a/./b/../c/" becomes
  // "a/c", and "." becomes "".
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out == "." ? "" : out;
}

// An empty path stays empty, which callers read as no move. With sub "web", "src/a.cc" gives
// "web/src/a.cc".
std::string under(const std::string& sub, const std::string& path) {
  if (path.empty()) return "";
  return cleaned(sub.empty() ? path : sub + "/" + path);
}

// Returns a copy, so the shared lock is gone before the caller goes on to setHere, which needs it
// exclusively.
std::optional<HereAt> recordOf(const std::string& key, const std::string& session) {
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  auto k = subs.heres.find(key);
  if (k == subs.heres.end()) return std::nullopt;
  auto r = k->second.find(session);
  if (r == k->second.end()) return std::nullopt;
  return r->second;
}

std::string textField(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void setSeatPlaces(SeatPlaces p) { places() = std::move(p); }

Sitting sit(const std::string& folder, const std::string& id, const HereAt& record) {
  Sitting s;
  s.session = newID();
  std::function<void()> release;
  if (places().relay) release = places().relay(folder, id, s.session);
  std::string who = places().listener ? places().listener(folder, id) : "";
  // Shared by the task and the leave function, both of which outlive this call. The mutex covers
  // the current join and the last record.
  struct Held {
    std::mutex mu;
    Joined joined;
    HereAt last;  // the record as the seat last saw it
  };
  auto held = std::make_shared<Held>();
  held->last = record;
  // The join precedes setHere because rows are built from open streams: a record broadcast first
  // would leave the seat out of its own notice.
  held->joined = join(id, who, s.session);
  setHere(folder, id, s.session, toWire(hereJSON(record)));
  // A seat reads nothing of its stream, yet must stay listed: its task discards every text, and should a burst of
  // events cut it off all the same, it sits down again under the same session, whose record is still there.
  Signal stop;
  std::string session = s.session;
  go([held, stop, folder, id, who, session] {
    for (;;) {
      // Fetched anew on every round, since sitting down again replaces the join.
      EventChan ch = [&] {
        std::lock_guard lock(held->mu);
        return held->joined.ch;
      }();
      StreamItem item;
      bool ok = true;
      while (ok) {
        // Index 1 is the stop signal. Otherwise a text was received and dropped, or ok turned
        // false because the stream was cut, which ends the inner loop.
        if (select({recvCase(ch, item, ok), signalCase(stop)}) == 1) return;
      }
      // The join is made under the seat's lock, so a leave either comes first and nothing sits down again, or
      // comes after and takes the new stream with it.
      std::function<void()> cut;
      {
        std::lock_guard lock(held->mu);
        if (stop.closed()) return;
        Joined again = join(id, who, session);
        // The old stream leaves only after the new one has joined, so the session normally keeps a
        // stream throughout and its record is not dropped.
        cut = held->joined.leave;
        held->joined = again;
        // The record may have moved since the seat was taken, so the table's version replaces the
        // remembered one.
        if (auto now = recordOf(id, session)) held->last = *now;
      }
      cut();
      // Had the new stream been cut too before the old one left, that leave took the record with it: it is put back.
      if (!recordOf(id, session)) {
        std::lock_guard lock(held->mu);
        if (stop.closed()) return;
        // setHere takes the subscribers lock while held->mu is held, so code holding the
        // subscribers lock must not wait for held->mu.
        setHere(folder, id, session, toWire(hereJSON(held->last)));
      }
    }
  });
  // A once_flag cannot be copied but a std::function must be; through the pointer all copies of
  // leave share one flag, and a second call does nothing.
  auto left = std::make_shared<std::once_flag>();
  s.leave = [held, stop, release, left] {
    std::call_once(*left, [&] {
      std::function<void()> leave;
      {
        std::lock_guard lock(held->mu);
        stop.close();
        leave = held->joined.leave;
      }
      leave();
      if (release) release();
    });
  };
  return s;
}

Seat sitFor(const std::string& folder, const std::string& agent, const std::string& chat, std::function<void()> stop) {
  // Without the hook the folder counts as a place of its own, its path serving as the id too.
  SeatHome home = places().home ? places().home(folder) : SeatHome{folder, folder, ""};
  HereAt record;
  record.agent = agent;
  record.chat = chat;
  record.at = home.sub;
  Sitting sitting = sit(home.folder, home.id, record);
  // The same six-character hash that presence rows carry as their id, so a listed row's id is what
  // stopRun expects.
  std::string key = seatKey(home.id, shortHash(sitting.session, 6));
  {
    std::lock_guard lock(seatsMu);
    seats()[key] = std::move(stop);
  }
  Seat seat;
  auto leave = sitting.leave;
  seat.leave = [key, leave] {
    {
      std::lock_guard lock(seatsMu);
      seats().erase(key);
    }
    leave();
  };
  std::string session = sitting.session;
  seat.doing = [home, session](const std::string& line, const std::string& path) {
    std::string at = under(home.sub, path);
    auto now = recordOf(home.id, session);
    if (!now) return;
    // The same line with no new path changes nothing, so no notice goes out.
    if (line == now->doing && (at.empty() || at == now->at)) return;
    HereAt next = *now;
    next.doing = line;
    if (!at.empty()) next.at = at;
    setHere(home.folder, home.id, session, toWire(hereJSON(next)));
  };
  return seat;
}

bool stopRun(const std::string& key, const std::string& row) {
  std::function<void()> stop;
  {
    std::lock_guard lock(seatsMu);
    auto it = seats().find(seatKey(key, row));
    if (it == seats().end()) return false;
    // Copied and called outside the lock, because stopping a run can lead to its seat's leave,
    // which locks seatsMu. The entry stays until that leave.
    stop = it->second;
  }
  if (stop) stop();
  return true;
}

std::pair<std::string, std::string> doingOf(const std::string& folder, const std::string& tool,
                                            const std::string& input) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(input);
  } catch (const std::exception&) {
  }
  // Input that does not parse, or is no object, is treated as having no fields, and the result is
  // an empty line and path.
  if (!j.is_object()) j = nlohmann::json::object();
  std::string description = trimSpace(textField(j, "description"));
  while (!description.empty() && description.back() == '.') description.pop_back();
  // A description wins over the tool's own wording: "Run the tests." gives "run the tests". One
  // made of dots alone falls through.
  if (!trimSpace(description).empty()) {
    description[0] = char(std::tolower((unsigned char)description[0]));
    return {description, ""};
  }
  std::string file = textField(j, "file_path"), pattern = textField(j, "pattern"), url = textField(j, "url"),
              query = textField(j, "query");
  std::string name, path;
  if (!file.empty()) {
    namespace fs = std::filesystem;
    fs::path whole = fs::path(file).is_absolute() ? fs::path(file) : fs::path(folder) / file;
    // With folder "/p/web", "/p/web/src/a.cc" gives "src/a.cc" as name and path. "/p/notes.txt"
    // gives "../notes.txt", so just the file name is shown and the seat stays.
    std::string rel = whole.lexically_normal().lexically_relative(fs::path(folder).lexically_normal()).string();
    if (!rel.empty() && rel.rfind("..", 0) != 0) {
      name = path = rel;
    } else {
      name = fs::path(file).filename().string();
    }
  }
  // Reading does not move the seat; the edits and writes below do.
  if (tool == "Read" && !file.empty()) return {"reading " + name, ""};
  if ((tool == "Edit" || tool == "MultiEdit") && !file.empty()) return {"editing " + name, path};
  if (tool == "Write" && !file.empty()) return {"writing " + name, path};
  if (tool == "Grep" && !pattern.empty()) return {"searching for " + pattern, ""};
  if (tool == "Glob" && !pattern.empty()) return {"looking for " + pattern, ""};
  if (!url.empty()) return {"reading " + url, ""};
  if (!query.empty()) return {"searching " + query, ""};
  return {"", ""};
}

void agentAt(const std::string& key, const std::string& folder, const std::string& agent, const std::string& path) {
  std::set<std::string> matched;
  HereAt found;
  {
    Subscribers& subs = subscribers();
    std::shared_lock<std::shared_mutex> lock(subs.mu);
    auto streams = subs.byKey.find(key);
    auto records = subs.heres.find(key);
    if (streams == subs.byKey.end() || records == subs.heres.end()) return;
    // Walking the streams skips records whose session has none open, and the set counts a session
    // with several streams once.
    for (const auto& [_, e] : streams->second) {
      auto r = records->second.find(e.sub.session);
      if (e.sub.session.empty() || r == records->second.end() || r->second.agent.empty()) continue;
      if (!agent.empty() && r->second.agent != agent) continue;
      if (matched.insert(e.sub.session).second) found = r->second;
    }
  }
  // With two matching sessions there is no telling which one moved, so neither is touched.
  if (matched.size() != 1) return;
  // Starts from an empty record: whatever else the old one held is dropped, unlike in a seat's
  // doing, which changes a full copy.
  HereAt next;
  next.agent = found.agent;
  next.chat = found.chat;
  next.doing = found.doing;
  next.at = path;
  setHere(folder, key, *matched.begin(), toWire(hereJSON(next)));
}

void agentWent(const std::string& placeID, const std::string& agent, const std::string& path) {
  // Agents run only on the machine: the service, which lends the seats nothing, has none to move.
  if (!places().rootOf || !places().home) return;
  std::string root = places().rootOf(placeID);
  if (root.empty()) return;
  // The root may lie inside a larger place. The move then goes to that place's id, with the path
  // put under sub.
  SeatHome home = places().home(root);
  agentAt(home.id, home.folder, agent, under(home.sub, path));
}

void gestured(const std::string& placeID, const std::string& path) {
  if (places().gestured) places().gestured(placeID, path);
}

}  // namespace torvane
