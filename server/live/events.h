#pragma once
// The live event log of every stream key (a place id, a branch id, "@" and an
// account) and the server-sent event streams that carry it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/task/task.h"
#include "places/news.h"

namespace torvane {

struct Sub {
  std::string who;      // the reader's account name; "" for an anonymous reader
  std::string session;  // the id the subscriber gave for itself, or ""
};

// One text on a stream. Logged events carry their seq (so a stream can skip what its
// greeting already gave); unlogged notices have seq 0. The text is encoded once and
// shared by every subscriber.
struct StreamItem {
  int64_t seq = 0;
  std::shared_ptr<const std::string> text;
};
using EventChan = Chan<StreamItem>;

constexpr size_t kKeptEvents = 512;
constexpr size_t kStreamRoom = 64;

// Logs one event on the key and sends it to the key's subscribers. fields must be an
// object (or null); "type" and "seq" are set here. An empty key does nothing.
void emit(const std::string& key, const std::string& type, const nlohmann::json& fields = nlohmann::json::object());

using SubFilter = std::function<bool(const std::string& who, const std::string& session)>;
// Sends a text to the key's subscribers without waiting. A full channel is cut off
// when drop is set, and simply misses the text otherwise.
void fanOut(const std::string& key, const StreamItem& item, bool drop, const SubFilter& filter = nullptr);
void fanOut(const std::string& key, const std::string& text, bool drop, const SubFilter& filter = nullptr);
// The readers of the key's subscribers, each once.
std::set<std::string> readersOf(const std::string& key);
// Sends each subscriber of the key the text kept for its reader, with the seq; a reader without one (or with a
// null one) gets nothing. For texts that differ by reader, worked out with no lock held.
void fanOutEach(const std::string& key, int64_t seq,
                const std::map<std::string, std::shared_ptr<const std::string>>& byReader, bool drop);

class ToldEvent;

struct LoggedEvent {
  int64_t seq = 0;
  std::shared_ptr<const std::string> msg;  // the whole event
  // Set when the event names places of an account space: each reader is told only what it may see.
  std::shared_ptr<ToldEvent> told;
};
// The event's text as the reader is told it; null when nothing of it is for them.
std::shared_ptr<const std::string> textFor(const LoggedEvent& e, const std::string& who);
struct Since {
  std::vector<LoggedEvent> events;
  int64_t cur = 0;
  bool ok = false;
};
Since logSince(const std::string& key, int64_t after);

struct Joined {
  EventChan ch{kStreamRoom};
  std::function<void()> leave;  // called exactly once by whoever joined
};
Joined join(const std::string& key, const std::string& who, const std::string& session);
// Runs with the key of every stream joined (the start-up lets the key's keeper look).
void onJoin(std::function<void(const std::string& key)> hook);

// Answers the request with the key's stream until the client goes or is cut off.
void serveStream(ResponseWriter& w, Request& r, const std::string& key, const std::string& who,
                 const std::string& session);
// The writing loop of a stream: heartbeats, texts, until the request ends or the
// channel closes. Logged items with a seq at or below skipUpTo are not written again.
void pump(ResponseWriter& w, Request& r, EventChan& ch, int64_t skipUpTo = 0);

// Somebody has a stream of the key open.
bool listening(const std::string& key);
// Who holds a stream of the key open: the readers' names, anonymous ones left out.
std::set<std::string> watching(const std::string& key);

// A GET whose Accept asks for an event stream.
bool live(const Request& r);

// The heartbeat period of streams (25 s); tests shorten it.
void setHeartbeat(Clock::duration period);

// The subscribers table and its lock, which the presence records share.
struct SubEntry {
  uint64_t id;
  EventChan ch;
  Sub sub;
};
struct Subscribers;
Subscribers& subscribers();

// The listener that tells the streams of changes to places.
std::shared_ptr<PlaceNews> streamNews();

}  // namespace torvane
