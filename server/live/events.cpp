/*
 * Numbers the events of each stream key, keeps the latest in memory and passes them to the open
 * streams. emit logs under the log lock, lets it go, then sends through fanOutBy, which the other
 * sending functions share. serveStream joins the subscribers before it reads the log, so an event
 * that falls between the two arrives twice instead of being lost, and pump drops the second copy
 * by its seq. Presence is told again when a stream with a session joins or leaves.
 */
#include "live/events.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/json/json.h"
#include "live/chat_notices.h"
#include "live/shown.h"
#include "live/subscribers.h"

namespace torvane {
namespace {

// The kept events have consecutive seqs, oldest first, and the last one's seq equals the counter.
// After 600 events with room for 512, the deque holds 89 to 600.
struct KeyLog {
  int64_t seq = 0;
  std::deque<LoggedEvent> kept;
};

// The event log lock guards every key's counter and kept events. It is never held
// together with the subscribers lock.
struct EventLog {
  std::mutex mu;
  std::unordered_map<std::string, KeyLog> keys;
};

EventLog& eventLog() {
  static EventLog* log = new EventLog();  // lives for the process, like the streams that read it
  return *log;
}

std::atomic<int64_t> heartbeatNanos{std::chrono::nanoseconds(std::chrono::seconds(25)).count()};

}  // namespace

Subscribers& subscribers() {
  static Subscribers* subs = new Subscribers();
  return *subs;
}

// The key's table can outlive its last subscriber, so finding the key is not enough: the table
// must also hold an entry.
bool listening(const std::string& key) {
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  auto it = subs.byKey.find(key);
  return it != subs.byKey.end() && !it->second.empty();
}

std::set<std::string> watching(const std::string& key) {
  std::set<std::string> out;
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  auto it = subs.byKey.find(key);
  if (it == subs.byKey.end()) return out;
  for (const auto& [_, entry] : it->second)
    if (!entry.sub.who.empty()) out.insert(entry.sub.who);
  return out;
}

// pump reads the period once as it starts, so a stream already running keeps its old one.
void setHeartbeat(Clock::duration period) {
  heartbeatNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
}

void emit(const std::string& key, const std::string& type, const nlohmann::json& fields) {
  if (key.empty()) return;
  // Works on a copy, so the caller's object stays as it was; a "type" or "seq" already in it is
  // overwritten in the copy.
  nlohmann::json event = fields.is_object() ? fields : nlohmann::json::object();
  event["type"] = type;
  // The places the event names are looked up before the log lock is taken: that reads people lists from disk.
  std::optional<PlaceSight> sight;
  if (namesPlaces(key)) {
    PlaceSight named(key, pathsOfEvent(event));
    if (!named.namesNone()) sight.emplace(std::move(named));
  }
  StreamItem item;
  std::shared_ptr<ToldEvent> told;
  {
    EventLog& log = eventLog();
    std::lock_guard<std::mutex> lock(log.mu);
    KeyLog& k = log.keys[key];
    // The number is taken and the event appended under one lock hold, which keeps the deque in seq
    // order. The text is encoded only after the seq is set, because it contains it.
    k.seq++;
    event["seq"] = k.seq;
    item.seq = k.seq;
    item.text = std::make_shared<const std::string>(toWire(event));
    if (sight) told = std::make_shared<ToldEvent>(std::move(*sight), event, item.text);
    k.kept.push_back({k.seq, item.text, told});
    while (k.kept.size() > kKeptEvents) k.kept.pop_front();
  }
  if (!told) return fanOut(key, item, true);
  // The text is worked out once for each reader name, not for each stream: a reader with three
  // streams open costs one textFor call.
  std::map<std::string, std::shared_ptr<const std::string>> byReader;
  for (const auto& who : readersOf(key)) byReader[who] = told->textFor(who);
  fanOutEach(key, item.seq, byReader, true);
}

std::shared_ptr<const std::string> textFor(const LoggedEvent& e, const std::string& who) {
  return e.told ? e.told->textFor(who) : e.msg;
}

namespace {

// Sends each subscriber of the key the item the function gives for it (none: nothing), without waiting.
void fanOutBy(const std::string& key, bool drop, const std::function<const StreamItem*(const Sub&)>& itemFor) {
  Subscribers& subs = subscribers();
  std::vector<uint64_t> full;
  {
    std::shared_lock<std::shared_mutex> lock(subs.mu);
    auto it = subs.byKey.find(key);
    if (it == subs.byKey.end()) return;
    for (auto& [id, entry] : it->second) {
      const StreamItem* item = itemFor(entry.sub);
      if (!item) continue;
      if (!entry.ch.trySend(*item) && drop) full.push_back(id);
    }
  }
  if (full.empty()) return;
  std::unique_lock<std::shared_mutex> lock(subs.mu);
  // Between the two locks a subscriber may have left, so the key and each id are looked up again.
  auto it = subs.byKey.find(key);
  if (it == subs.byKey.end()) return;
  for (uint64_t id : full) {
    auto e = it->second.find(id);
    if (e == it->second.end()) continue;
    // Closing makes the receive in pump report not ok, which ends that stream. Its session's
    // presence record is left to the stream's own leave.
    e->second.ch.close();
    it->second.erase(e);
  }
}

}  // namespace

void fanOut(const std::string& key, const StreamItem& item, bool drop, const SubFilter& filter) {
  fanOutBy(key, drop, [&](const Sub& sub) { return filter && !filter(sub.who, sub.session) ? nullptr : &item; });
}

// Unlike watching, this keeps the empty name, so anonymous readers get a text worked out for them
// too.
std::set<std::string> readersOf(const std::string& key) {
  std::set<std::string> out;
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  auto it = subs.byKey.find(key);
  if (it == subs.byKey.end()) return out;
  for (const auto& [_, e] : it->second) out.insert(e.sub.who);
  return out;
}

void fanOutEach(const std::string& key, int64_t seq,
                const std::map<std::string, std::shared_ptr<const std::string>>& byReader, bool drop) {
  std::map<std::string, StreamItem> items;
  // Null texts must be left out here, since pump dereferences the text of whatever item it
  // receives.
  for (const auto& [who, text] : byReader)
    if (text) items[who] = StreamItem{seq, text};
  if (items.empty()) return;
  // A reader who joined after its text was worked out gets none: a logged event then reaches it through the
  // log its greeting reads.
  fanOutBy(key, drop, [&](const Sub& sub) -> const StreamItem* {
    auto it = items.find(sub.who);
    return it == items.end() ? nullptr : &it->second;
  });
}

void fanOut(const std::string& key, const std::string& text, bool drop, const SubFilter& filter) {
  // Seq 0 marks the text as unlogged, and pump never skips such an item.
  fanOut(key, StreamItem{0, std::make_shared<const std::string>(text)}, drop, filter);
}

Since logSince(const std::string& key, int64_t after) {
  EventLog& log = eventLog();
  std::lock_guard<std::mutex> lock(log.mu);
  Since out;
  auto it = log.keys.find(key);
  if (it == log.keys.end()) {
    out.ok = after == 0;
    return out;
  }
  const KeyLog& k = it->second;
  out.cur = k.seq;
  // A reader at the current seq has missed nothing and gets an empty, good answer. One ahead of it
  // holds a number this log never gave, so ok stays false.
  if (after >= out.cur) {
    out.ok = after == out.cur;
    return out;
  }
  // The log can answer only if the event right after the reader's last is still kept. With 89 to
  // 600 kept, a reader at 88 gets them all, while one at 87 lacks 88 and is refused.
  if (!k.kept.empty() && after + 1 >= k.kept.front().seq) {
    for (const auto& e : k.kept)
      if (e.seq > after) out.events.push_back(e);
    out.ok = true;
  }
  return out;
}

namespace {

HereAt recordOf(Subscribers& subs, const std::string& key, const std::string& session) {
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  auto k = subs.heres.find(key);
  if (k == subs.heres.end()) return {};
  auto s = k->second.find(session);
  return s == k->second.end() ? HereAt{} : s->second;
}

void tellPresence(const std::string& key, const HereAt& record) {
  broadcastHere(key);
  showHere(key);
  workMoved(key, record);
}

}  // namespace

namespace {

std::function<void(const std::string&)>& joinHook() {
  static auto* hook = new std::function<void(const std::string&)>();
  return *hook;
}

}  // namespace

void onJoin(std::function<void(const std::string& key)> hook) { joinHook() = std::move(hook); }

Joined join(const std::string& key, const std::string& who, const std::string& session) {
  Subscribers& subs = subscribers();
  Joined j;
  uint64_t id;
  {
    std::unique_lock<std::shared_mutex> lock(subs.mu);
    id = subs.nextID++;
    subs.byKey[key].emplace(id, SubEntry{id, j.ch, Sub{who, session}});
  }
  // The hook runs with the lock released and the subscriber already in the table, so listening is
  // true for the key and an event emitted by the hook can reach the new stream.
  if (joinHook()) joinHook()(key);
  if (!session.empty()) tellPresence(key, recordOf(subs, key, session));
  // Copies of leave share this flag through the pointer, so a second call through any of them does
  // nothing.
  auto left = std::make_shared<std::atomic<bool>>(false);
  j.leave = [key, session, id, left] {
    if (left->exchange(true)) return;
    Subscribers& subs = subscribers();
    // Read before the erase below, because workMoved needs the record after it is gone from the
    // table.
    HereAt record = recordOf(subs, key, session);
    {
      std::unique_lock<std::shared_mutex> lock(subs.mu);
      auto& table = subs.byKey[key];
      table.erase(id);
      if (!session.empty()) {
        // One session may hold several streams of the key. Its record goes only with the last of
        // them: when one of two closes, the record stays.
        bool other = false;
        for (const auto& [_, e] : table) other = other || e.sub.session == session;
        if (!other) {
          auto h = subs.heres.find(key);
          if (h != subs.heres.end()) h->second.erase(session);
        }
      }
    }
    if (!session.empty()) tellPresence(key, record);
  };
  return j;
}

bool live(const Request& r) {
  return r.method == "GET" && r.header.get("Accept").find("text/event-stream") != std::string::npos;
}

static int64_t lastEventID(const Request& r) {
  std::string text = r.header.get("Last-Event-ID");
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // Text such as "12x", " 12" or a number too large counts as no id, which serveStream treats as a
  // fresh start. A negative number passes and ends in a reset.
  if (errno != 0 || end == text.c_str() || *end != '\0' || isspace((unsigned char)text[0])) return 0;
  return v;
}

void serveStream(ResponseWriter& w, Request& r, const std::string& key, const std::string& who,
                 const std::string& session) {
  Headers& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  Joined j = join(key, who, session);
  int64_t asked = lastEventID(r);
  Since since = logSince(key, asked);
  std::string greeting;
  int64_t upTo;
  if (asked == 0) {
    greeting = "data: {\"type\":\"connected\",\"seq\":" + std::to_string(since.cur) + "}\n\n";
    upTo = since.cur;
  } else if (since.ok) {
    // With 597 asked and 600 current, the greeting replays 598 to 600 and upTo becomes 600. An
    // event withheld from this reader is passed over but still counts as covered.
    greeting = "data: {\"type\":\"connected\",\"seq\":" + std::to_string(asked) + "}\n\n";
    for (const auto& e : since.events)
      if (auto text = textFor(e, who)) greeting += "data: " + *text + "\n\n";
    upTo = since.cur;
  } else {
    // The gap can't be filled from the log, so the client is told to start over from the current
    // seq.
    greeting = "data: {\"type\":\"reset\",\"seq\":" + std::to_string(since.cur) + "}\n\n";
    upTo = since.cur;
  }
  w.write(greeting);
  // Events logged between joining and reading the log are both in the channel and in
  // the greeting: the stream skips the channel's copies.
  pump(w, r, j.ch, upTo);
  j.leave();
}

void pump(ResponseWriter& w, Request& r, EventChan& ch, int64_t skipUpTo) {
  // Pushes out the greeting first; if that fails, no ticker has been started yet.
  if (w.flush()) return;
  Ticker ticker(std::chrono::nanoseconds(heartbeatNanos.load()));
  auto ticks = ticker.c();
  for (;;) {
    StreamItem item;
    bool ok = false;
    Clock::time_point tick;
    bool tickOK = false;
    // The result is the position in this list: 0 for the request's end, 1 for a tick, 2 for an
    // item.
    int which = select({doneCase(r.ctx), recvCase(ticks, tick, tickOK), recvCase(ch, item, ok)});
    Err err;
    if (which == 0) break;
    if (which == 1) {
      // A line starting with a colon is a comment in an event stream, which clients ignore.
      // Writing it also reveals a lost connection while no events come.
      err = w.write(":hb\n\n");
    } else {
      if (!ok) break;
      if (item.seq > 0 && item.seq <= skipUpTo) continue;
      err = w.write("data: " + *item.text + "\n\n");
    }
    if (!err) err = w.flush();
    if (err) break;
  }
  ticker.stop();
}

namespace {

// Changes no keeper looks at reach the readers as "tree" events.
class StreamNews : public PlaceNews {
 public:
  void stirred(const std::string& key, const std::vector<std::string>& paths) override {
    emit(key, "tree", {{"paths", paths}});
  }
  void said(const std::string& key, const std::string& type, const nlohmann::json& fields) override {
    emit(key, type, fields);
  }
};

}  // namespace

std::shared_ptr<PlaceNews> streamNews() { return std::make_shared<StreamNews>(); }

}  // namespace torvane
