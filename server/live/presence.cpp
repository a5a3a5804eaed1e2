/*
 * Stores a session's presence record and spreads the change. setHere writes the record under the
 * subscribers lock, releases it, then notifies the key's own subscribers, perhaps the owner's
 * account stream, and last the service through the relay. Rows come from two tables: open streams
 * decide who is listed, records fill in where they are. Sends to the service run in tasks of their
 * own, so the caller does not wait for them.
 */
#include "live/presence.h"

#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/http/request.h"
#include "base/json/json.h"
#include "base/task/task.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "live/chat_notices.h"
#include "live/shown.h"
#include "live/subscribers.h"
#include "places/indexes.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

// Allocated on first use and not freed, so a task still running at exit finds it intact. No lock
// guards it: the hooks have to be set before other threads read them.
HereRelay& relay() {
  static auto* r = new HereRelay();
  return *r;
}

// A session's records go to the service one after another, and a record that waits behind a send is replaced by a
// newer one: two sends in flight could land in either order and leave the service showing the older.
struct Outbox {
  std::mutex mu;
  // No entry means no sender is running; an empty optional, a sender with nothing queued behind
  // it; a value, text that waits for that sender.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> waiting;  // (folder, session) -> next
};
Outbox& outbox() {
  static auto* o = new Outbox();
  return *o;
}

// The call that creates the entry starts the sender, later ones overwrite the waiting text. If B
// and then C arrive while A is being sent, the service gets A and C.
void sendInTurn(const HereRelay::Send& send, const std::string& folder, const std::string& session,
                std::string body) {
  Outbox& o = outbox();
  auto key = std::make_pair(folder, session);
  {
    std::lock_guard lock(o.mu);
    auto [it, fresh] = o.waiting.try_emplace(key);
    it->second = std::move(body);
    if (!fresh) return;  // the session's sender takes it after its send
  }
  go([send, key, &o] {
    for (;;) {
      std::string next;
      {
        std::lock_guard lock(o.mu);
        auto it = o.waiting.find(key);
        // The entry is there, since only this task erases it. The check and the erase share one
        // lock, so a body arriving just after creates a new entry and a new sender instead of
        // being stranded.
        if (!it->second) {
          o.waiting.erase(it);
          return;
        }
        next = std::move(*it->second);
        it->second.reset();
      }
      send(key.first, key.second, next);
    }
  });
}

}  // namespace

void setHereRelay(HereRelay r) { relay() = std::move(r); }

namespace {

// The caller holds the subscribers lock, shared or exclusive.
std::vector<HereRow> hereLocked(Subscribers& subs, const std::string& key) {
  std::vector<HereRow> rows;
  auto it = subs.byKey.find(key);
  if (it == subs.byKey.end()) return rows;
  auto records = subs.heres.find(key);
  std::set<std::string> listed;
  for (const auto& [_, e] : it->second) {
    const std::string& session = e.sub.session;
    // A session with streams 4 and 9 gives one row, its who taken from 4, the earlier join.
    if (session.empty() || !listed.insert(session).second) continue;
    HereRow row{shortHash(session, 6), e.sub.who, {}};
    // A session that has a stream but no record yet is still listed, with an empty record.
    if (records != subs.heres.end()) {
      auto rec = records->second.find(session);
      if (rec != records->second.end()) row.here = rec->second;
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const HereRow& a, const HereRow& b) { return a.id < b.id; });
  return rows;
}

std::string hereNotice(const std::string& place, const std::vector<HereRow>& rows) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["here"] = rowsJSON(rows);
  j["place"] = place;
  j["type"] = "here";
  return toWire(j);
}

}  // namespace

// Takes the lock itself, so a caller must not already hold it: the mutex is not recursive.
std::vector<HereRow> here(const std::string& key) {
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  return hereLocked(subs, key);
}

void broadcastHere(const std::string& key) {
  if (relay().relayed && relay().relayed(key)) return;
  auto make = [](const nlohmann::ordered_json& users) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = "presence";
    j["users"] = users;
    return toWire(j);
  };
  nlohmann::ordered_json users = rowsJSON(here(key));
  auto whole = std::make_shared<const std::string>(make(users));
  if (!namesPlaces(key)) return fanOut(key, StreamItem{0, whole}, false);
  // Where people are in an account space names its places: each reader is told only those it may see.
  PlaceSight sight(key, pathsOfRows(users));
  std::map<std::string, std::shared_ptr<const std::string>> byReader;
  for (const auto& who : readersOf(key)) byReader[who] = noticeFor(sight, who, users, whole, make);
  fanOutEach(key, 0, byReader, false);
}

void showHere(const std::string& placeID) {
  auto loc = locByID(placeID);
  if (!loc) return;
  std::string account = "@" + loc->owner;
  std::set<std::string> whos;
  {
    Subscribers& subs = subscribers();
    std::shared_lock<std::shared_mutex> lock(subs.mu);
    auto it = subs.byKey.find(account);
    if (it == subs.byKey.end()) return;
    for (const auto& [_, e] : it->second) whos.insert(e.sub.who);
  }
  // The role checks read people lists from disk: no lock is held for them.
  std::set<std::string> allowed;
  for (const auto& who : whos)
    if (mayAt(loc->owner, loc->name, who, levelSee)) allowed.insert(who);
  if (allowed.empty()) return;
  std::string text = hereNotice(placeID, here(placeID));
  // A reader who joined after whos was gathered is not in allowed, and this notice passes it by.
  fanOut(account, text, false, [&](const std::string& who, const std::string&) { return allowed.count(who) > 0; });
}

void setHere(const std::string& folder, const std::string& key, const std::string& session, std::string_view text) {
  HereAt record = decodeHereAt(text);
  std::optional<HereAt> previous;
  {
    Subscribers& subs = subscribers();
    std::unique_lock<std::shared_mutex> lock(subs.mu);
    auto& table = subs.heres[key];
    auto it = table.find(session);
    // Copied before the overwrite, because the agent comparison below needs the old record.
    if (it != table.end()) previous = it->second;
    table[session] = record;
  }
  broadcastHere(key);
  // An agent that arrives or changes is news for the account; one that merely moves between files
  // is not.
  if (!record.agent.empty() && (!previous || previous->agent != record.agent)) showHere(key);
  workMoved(key, record);
  if (!folder.empty() && relay().send) {
    sendInTurn(relay().send, folder, session, std::string(text));
  }
}

// An "@" key stays as it is, a known place id becomes "@owner/name", and an unknown key comes back
// unchanged.
std::string addressOf(const std::string& key) {
  if (!key.empty() && key[0] == '@') return key;
  if (auto loc = locByID(key)) return "@" + loc->owner + "/" + loc->name;
  return key;
}

}  // namespace torvane
