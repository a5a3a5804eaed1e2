#include "live/chat_notices.h"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/task/task.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "live/events.h"
#include "live/shown.h"
#include "live/subscribers.h"
#include "places/indexes.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "places/roles.h"

namespace torvane {
namespace {

const char* kWaits = R"({"type":"waits"})";

}  // namespace

void emitChat(const std::string& key, const std::string& chatID) {
  const nlohmann::json fields = {{"chat", chatID}};
  if (auto loc = locByID(key)) {
    // A chat of a branch is the place's chat: every view of the place and the owner's
    // account stream hear of it.
    std::string base = baseOf(key), name = baseOf(loc->name), owner = loc->owner;
    emit(base, "chat", fields);
    eachBranch(owner, name, [&](const std::string& branch) { emit(base + "@" + branchOf(branch), "chat", fields); });
    emit("@" + owner, "chat", fields);
    go([owner, name, chatID, base] { waitsMoved(owner, name, chatID, base); });
    return;
  }
  emit(key, "chat", fields);
  if (!key.empty() && key[0] == '@') go([key, chatID] { waitsMoved(key.substr(1), "", chatID, key); });
}

void waitsMoved(const std::string& owner, const std::string& name, const std::string& chatID,
                const std::string& placeKey) {
  // The waits notice goes only where the chat event was not logged.
  KeyFilter elsewhere;
  if (!placeKey.empty() && placeKey[0] == '@') {
    elsewhere = [placeKey](const std::string& k) { return k != placeKey && baseOf(k) != placeKey; };
  } else {
    std::string base = baseOf(placeKey), account = "@" + owner;
    elsewhere = [base, account](const std::string& k) { return baseOf(k) != base && k != account; };
  }
  tellHearers(owner, name, chatID, kWaits, elsewhere);
}

void tellHearers(const std::string& owner, const std::string& name, const std::string& chatID, const std::string& text,
                 const KeyFilter& filter) {
  auto same = std::make_shared<const std::string>(text);
  tellHearers(
      owner, name, chatID, [&same](const std::string&) { return same; }, filter);
}

void tellHearers(const std::string& owner, const std::string& name, const std::string& chatID,
                 const ReaderText& textFor, const KeyFilter& filter) {
  auto messages = readChatMessages(chatsDir(owner, name), chatID);
  if (messages.empty()) return;  // nobody hears a chat without messages
  std::vector<std::string> keys;
  std::set<std::string> whos;
  {
    Subscribers& subs = subscribers();
    std::shared_lock<std::shared_mutex> lock(subs.mu);
    for (const auto& [key, entries] : subs.byKey) {
      if (entries.empty()) continue;
      keys.push_back(key);
      for (const auto& [_, e] : entries) whos.insert(e.sub.who);
    }
  }
  // Role checks read people lists and e-mail files: no lock is held for them.
  std::map<std::string, std::shared_ptr<const std::string>> hearers;
  for (const auto& who : whos)
    if (!who.empty() && !heardBy(messages, who, mayAt(owner, name, who, levelView)).empty())
      hearers[who] = textFor(who);
  if (hearers.empty()) return;
  for (const auto& key : keys)
    if (!filter || filter(key)) fanOutEach(key, 0, hearers, false);
}

std::map<std::string, std::vector<HereRow>> atWork(const std::string& owner, const std::string& name) {
  std::map<std::string, std::vector<HereRow>> out;
  std::vector<std::string> keys;
  if (name.empty()) {
    keys.push_back("@" + owner);
  } else {
    auto id = idByLoc(owner, name);
    if (!id) return out;
    std::string base = baseOf(*id);
    Subscribers& subs = subscribers();
    std::shared_lock<std::shared_mutex> lock(subs.mu);
    for (const auto& [key, entries] : subs.byKey)
      if (!entries.empty() && baseOf(key) == base) keys.push_back(key);
  }
  // here() takes the subscribers lock itself, one key at a time.
  for (const auto& key : keys)
    for (auto& row : here(key))
      if (!row.here.agent.empty() && !row.here.chat.empty()) out[row.here.chat].push_back(std::move(row));
  return out;
}

void workMoved(const std::string& key, const HereAt& record) {
  if (record.agent.empty() || record.chat.empty()) return;
  std::string owner, name;
  if (auto loc = locByID(key)) {
    owner = loc->owner;
    name = baseOf(loc->name);
  } else if (!key.empty() && key[0] == '@') {
    owner = key.substr(1);
  } else {
    return;
  }
  auto work = atWork(owner, name);
  auto rows = work.find(record.chat);
  auto make = [&record](const nlohmann::ordered_json& seats) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["chat"] = record.chat;
    j["type"] = "work";
    j["work"] = seats;
    return toWire(j);
  };
  // An empty list says that the work ended.
  nlohmann::ordered_json seats = rowsJSON(rows == work.end() ? std::vector<HereRow>{} : rows->second);
  if (!name.empty()) return tellHearers(owner, name, record.chat, make(seats));
  // Seats in an account space are where its places are: each hearer is told only those it may see.
  PlaceSight sight("@" + owner, pathsOfRows(seats));
  auto whole = std::make_shared<const std::string>(make(seats));
  tellHearers(owner, name, record.chat,
              [&](const std::string& who) { return noticeFor(sight, who, seats, whole, make); });
}

}  // namespace torvane
