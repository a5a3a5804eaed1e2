#include "live/chat_notices.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/fs/root_dir.h"
#include "base/json/json.h"
#include "base/log.h"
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

// The waits notices of chat events, told in turn by one worker: a task per event would be a thread per message.
struct Notices {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool working = false;
};
Notices& notices = *new Notices();

void noticeLater(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(notices.mu);
  notices.jobs.push_back(std::move(job));
  if (notices.working) {
    // Told once the lock is let go, so that the worker does not wake only to wait for it.
    lock.unlock();
    notices.cv.notify_one();
    return;
  }
  notices.working = true;
  go([] {
    std::unique_lock<std::mutex> lock(notices.mu);
    for (;;) {
      notices.cv.wait(lock, [] { return !notices.jobs.empty(); });
      auto job = std::move(notices.jobs.front());
      notices.jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        logf("chat notice: %s", e.what());
      }
      lock.lock();
    }
  });
}

// Who a chat's messages were said by and to, kept per chat folder so that a notice reads only the message files
// that are new since the last one. A message file is replaced only by a rename, which gives it another inode: a
// name with the inode it had is the message it was.
struct HeardFile {
  ino_t ino = 0;
  std::string author;
  std::vector<std::string> to;
};
struct HeardChat {
  std::map<std::string, HeardFile> files;
  std::map<std::string, int> authors, to;  // each with how many files give it

  void count(const HeardFile& f, int by) {
    auto add = [by](std::map<std::string, int>& m, const std::string& k) {
      auto it = m.emplace(k, 0).first;
      if ((it->second += by) <= 0) m.erase(it);
    };
    add(authors, f.author);
    for (const auto& t : f.to) add(to, t);
  }
  // Stands in for the chat's messages wherever only whether someone hears it counts: one record per author
  // and one per addressee say the same as every message that carries them.
  std::vector<ChatMessage> standIns() const {
    std::vector<ChatMessage> out;
    for (const auto& [a, _] : authors) {
      ChatMessage m;
      m.author = a;
      out.push_back(std::move(m));
    }
    for (const auto& [t, _] : to) {
      ChatMessage m;
      m.to = {t};
      out.push_back(std::move(m));
    }
    return out;
  }
};

// The last chats told of, at most this many; one told of again moves to the front.
constexpr size_t kHeardChats = 256;
struct Heard {
  std::mutex mu;
  std::list<std::pair<std::string, HeardChat>> chats;  // the most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, HeardChat>>::iterator> byFolder;
};
Heard& heard = *new Heard();

// The chat's stand-ins as its files are now; none when the chat has no message that decodes.
std::vector<ChatMessage> heardIn(const std::string& chatsFolder, const std::string& chatID) {
  if (chatsFolder.empty() || !plainSegment(chatID)) return {};
  std::string folder = chatsFolder + "/" + chatID;
  auto dir = RootDir::open(folder);
  if (!dir) return {};
  int fd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return {};
  }
  std::vector<std::pair<std::string, ino_t>> names;
  while (dirent* e = readdir(d))
    if (isMessageName(e->d_name)) names.emplace_back(e->d_name, e->d_ino);
  closedir(d);

  std::lock_guard<std::mutex> lock(heard.mu);
  auto at = heard.byFolder.find(folder);
  if (at == heard.byFolder.end()) {
    heard.chats.emplace_front(folder, HeardChat{});
    at = heard.byFolder.emplace(folder, heard.chats.begin()).first;
    if (heard.chats.size() > kHeardChats) {
      heard.byFolder.erase(heard.chats.back().first);
      heard.chats.pop_back();
    }
  } else {
    heard.chats.splice(heard.chats.begin(), heard.chats, at->second);
  }
  HeardChat& chat = at->second->second;
  std::map<std::string, HeardFile> now;
  for (auto& [name, ino] : names) {
    auto was = chat.files.find(name);
    if (was != chat.files.end() && was->second.ino == ino) {
      now.insert(chat.files.extract(was));
      continue;
    }
    auto text = dir->readFile(name);
    if (!text) continue;
    auto m = parseChatMessage(*text);
    if (!m) continue;
    HeardFile f{ino, std::move(m->author), std::move(m->to)};
    chat.count(f, 1);
    now.emplace(std::move(name), std::move(f));
  }
  for (const auto& [_, gone] : chat.files) chat.count(gone, -1);
  chat.files = std::move(now);
  if (chat.files.empty()) return {};
  return chat.standIns();
}

// The streams the filter lets through and who follows them, the first follower alone when that is all it takes.
struct Followers {
  std::vector<std::string> keys;
  std::set<std::string> whos;
};
Followers followersAt(const KeyFilter& filter, bool first) {
  Followers out;
  Subscribers& subs = subscribers();
  std::shared_lock<std::shared_mutex> lock(subs.mu);
  for (const auto& [key, entries] : subs.byKey) {
    if (entries.empty() || (filter && !filter(key))) continue;
    out.keys.push_back(key);
    for (const auto& [_, e] : entries) {
      if (e.sub.who.empty()) continue;
      out.whos.insert(e.sub.who);
      if (first) return out;
    }
  }
  return out;
}

// The waits notice goes only where the chat event was not logged.
KeyFilter elsewhereOf(const std::string& owner, const std::string& placeKey) {
  if (!placeKey.empty() && placeKey[0] == '@')
    return [placeKey](const std::string& k) { return k != placeKey && baseOf(k) != placeKey; };
  std::string base = baseOf(placeKey), account = "@" + owner;
  return [base, account](const std::string& k) { return baseOf(k) != base && k != account; };
}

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
    // With nobody following elsewhere the notice would go nowhere: the worker is not woken for it.
    if (followersAt(elsewhereOf(owner, base), true).whos.empty()) return;
    noticeLater([owner, name, chatID, base] { waitsMoved(owner, name, chatID, base); });
    return;
  }
  emit(key, "chat", fields);
  if (key.empty() || key[0] != '@') return;
  if (followersAt(elsewhereOf(key.substr(1), key), true).whos.empty()) return;
  noticeLater([key, chatID] { waitsMoved(key.substr(1), "", chatID, key); });
}

void waitsMoved(const std::string& owner, const std::string& name, const std::string& chatID,
                const std::string& placeKey) {
  tellHearers(owner, name, chatID, kWaits, elsewhereOf(owner, placeKey));
}

void tellHearers(const std::string& owner, const std::string& name, const std::string& chatID, const std::string& text,
                 const KeyFilter& filter) {
  auto same = std::make_shared<const std::string>(text);
  tellHearers(
      owner, name, chatID, [&same](const std::string&) { return same; }, filter);
}

void tellHearers(const std::string& owner, const std::string& name, const std::string& chatID,
                 const ReaderText& textFor, const KeyFilter& filter) {
  auto [keys, whos] = followersAt(filter, false);
  // Nobody follows where the notice would go: the chat need not be read at all.
  if (whos.empty()) return;
  auto messages = heardIn(chatsDir(owner, name), chatID);
  if (messages.empty()) return;  // nobody hears a chat without messages
  // Role checks read people lists and e-mail files: no lock is held for them.
  std::map<std::string, std::shared_ptr<const std::string>> hearers;
  for (const auto& who : whos)
    if (!who.empty() && !heardBy(messages, who, mayAt(owner, name, who, levelView)).empty())
      hearers[who] = textFor(who);
  if (hearers.empty()) return;
  for (const auto& key : keys) fanOutEach(key, 0, hearers, false);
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
