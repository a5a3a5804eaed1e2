#include "live/chat_files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "base/fs/atomic.h"
#include "base/fs/root_dir.h"
#include "base/http/headers.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "live/chat_changes.h"
#include "places/git_files.h"
#include "places/lines.h"
#include "places/refusals.h"
#include "places/repos.h"

namespace torvane {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Every merge and recount of one chat runs under that chat's lock, so two writers of one
// chat.json cannot lose each other's fields while other chats go on. A lock lives while
// someone holds or waits for it.
struct ChatLocks {
  struct Held {
    std::mutex mu;
    int users = 0;
  };
  std::mutex mu;
  std::unordered_map<std::string, Held> held;
};
ChatLocks& chatLocks() {
  static ChatLocks* locks = new ChatLocks();
  return *locks;
}

// The chat's lock, named by the chats folder's identity on disk so that two spellings of
// one folder share it.
class ChatLock {
 public:
  ChatLock(const std::string& chatsFolder, const std::string& chatID) {
    auto id = folderID(chatsFolder);
    key_ = id ? std::to_string(id->dev) + ":" + std::to_string(id->ino) + "/" + chatID : chatsFolder + "/" + chatID;
    ChatLocks& locks = chatLocks();
    {
      std::lock_guard<std::mutex> lock(locks.mu);
      held_ = &locks.held[key_];
      held_->users++;
    }
    held_->mu.lock();
  }
  ~ChatLock() {
    held_->mu.unlock();
    ChatLocks& locks = chatLocks();
    std::lock_guard<std::mutex> lock(locks.mu);
    if (--held_->users == 0) locks.held.erase(key_);
  }
  ChatLock(const ChatLock&) = delete;
  ChatLock& operator=(const ChatLock&) = delete;

 private:
  std::string key_;
  ChatLocks::Held* held_ = nullptr;
};

// What was read of a message file, kept while the file on disk is the same one: same
// inode, size, change and modification times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0, ctime = 0;  // ns
  bool operator==(const FileStamp&) const = default;
};
struct KeptFile {
  FileStamp stamp;
  std::optional<ChatMessage> message;  // none: the file does not decode
  size_t bytes = 0;
};
struct KeptMeta {
  FileStamp stamp;
  std::optional<ChatMeta> meta;  // none: chat.json does not decode
};
struct KeptChat {
  KeptChat() = default;
  KeptChat(const KeptChat&) = delete;
  KeptChat& operator=(const KeptChat&) = delete;
  ~KeptChat();

  std::mutex mu;
  std::map<std::string, KeptFile> files;  // message files by name
  std::optional<KeptMeta> meta;

  // While the folder is watched (under mu): its watch, which folder that is, and the entries that matter (message
  // files and "drafts") by name with their types, as its changes were told.
  int wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool listed = false;
  std::map<std::string, mode_t> entries;

  // Told by the watch and not yet looked at (under the watcher's lock).
  std::set<std::string> changed;
  bool whole = false;  // anything may have changed: overflow, or the folder itself went
  bool dead = false;   // the watch is gone
};
struct KeptChats {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<KeptChat>> chats;
  std::atomic<int64_t> bytes{0};
};
KeptChats& keptChats() {
  static KeptChats* kept = new KeptChats();
  return *kept;
}
// The chats' folders are watched: what was read of a chat stays kept until its folder tells of a change to that
// entry, so a look at a chat that did not change reads neither the folder nor its files again. The kernel queues
// a change before the call that made it returns, so a look that first takes what was queued sees every change made
// before it began. Without a watch (none to be had) a look stats every file instead.
struct Watcher {
  std::mutex mu;
  int fd = -1;
  std::unordered_map<int, std::vector<std::weak_ptr<KeptChat>>> byWd;
};
Watcher& watcher() {
  static Watcher* w = [] {
    auto* made = new Watcher();
    made->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return made;
  }();
  return *w;
}
// Watches are the user's, shared with every other program it runs: past this many chats are looked at by stamps.
constexpr size_t kMostWatches = 8192;
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Names whose change changes what a look gives.
bool matters(std::string_view name) { return name == "chat.json" || name == "drafts" || isMessageName(name); }

// Forgets the watch's chats that are gone; the last one ends the watch. The caller holds the watcher's lock.
void dropGone(Watcher& w, int wd) {
  auto it = w.byWd.find(wd);
  if (it == w.byWd.end()) return;
  auto& chats = it->second;
  chats.erase(std::remove_if(chats.begin(), chats.end(), [](const auto& c) { return c.expired(); }), chats.end());
  if (chats.empty()) {
    inotify_rm_watch(w.fd, wd);
    w.byWd.erase(it);
  }
}

KeptChat::~KeptChat() {
  if (wd < 0) return;
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mu);
  dropGone(w, wd);
}

// Takes what the kernel queued and hands each change to the chats of its folder.
void drain(Watcher& w) {
  // The chats are let go only after the lock: the last of one ends under the watcher's lock otherwise.
  std::vector<std::shared_ptr<KeptChat>> touched;
  std::lock_guard<std::mutex> lock(w.mu);
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += ssize_t(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        for (auto& [_, chats] : w.byWd)
          for (auto& c : chats)
            if (auto chat = c.lock()) {
              chat->whole = true;
              touched.push_back(std::move(chat));
            }
        continue;
      }
      auto it = w.byWd.find(e->wd);
      if (it == w.byWd.end()) continue;
      bool self = e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT);
      std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      if (!self && !matters(name)) continue;
      for (auto& c : it->second) {
        auto chat = c.lock();
        if (!chat) continue;
        if (self) chat->whole = true;
        else chat->changed.emplace(name);
        if (e->mask & IN_IGNORED) chat->dead = true;
        touched.push_back(std::move(chat));
      }
      if (e->mask & IN_IGNORED) w.byWd.erase(it);
    }
  }
}

// Brings the kept chat up to what its folder holds now, as its watch tells; false when the folder is not watched
// (and nothing of it is then kept that a watch vouched for). The caller holds the kept chat's lock.
bool watchedLook(const RootDir& dir, const std::shared_ptr<KeptChat>& self) {
  KeptChat& kept = *self;
  Watcher& w = watcher();
  struct stat st {};
  if (w.fd < 0 || ::fstat(dir.fd(), &st) != 0) return false;
  drain(w);
  std::set<std::string> changed;
  bool whole, dead;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    changed.swap(kept.changed);
    whole = kept.whole;
    dead = kept.dead;
    kept.whole = kept.dead = false;
    // Another folder at the same path (the old one moved away) is watched afresh.
    if (kept.wd >= 0 && (dead || st.st_dev != kept.dev || st.st_ino != kept.ino)) {
      int wd = kept.wd;
      kept.wd = -1;
      if (!dead) {
        auto it = w.byWd.find(wd);
        if (it != w.byWd.end())
          std::erase_if(it->second, [&](const std::weak_ptr<KeptChat>& c) { return c.lock() == self; });
        dropGone(w, wd);
      }
    }
    if (kept.wd < 0 && w.byWd.size() < kMostWatches) {
      whole = true;
      int wd = inotify_add_watch(w.fd, ("/proc/self/fd/" + std::to_string(dir.fd())).c_str(), kWatched);
      if (wd >= 0) {
        kept.wd = wd;
        kept.dev = st.st_dev;
        kept.ino = st.st_ino;
        w.byWd[wd].push_back(self);
      }
    }
  }
  // Without a watch only what the files' stamps vouch for is kept; what a watch vouched for goes.
  if (kept.wd < 0 && !kept.listed) return false;
  if (kept.wd < 0 || whole || !kept.listed) {
    int64_t gone = 0;
    for (const auto& [_, f] : kept.files) gone += int64_t(f.bytes);
    keptChats().bytes -= gone;
    kept.files.clear();
    kept.meta.reset();
    kept.entries.clear();
    kept.listed = false;
    if (kept.wd < 0) return false;
    auto listed = dir.list("");
    if (!listed) return true;  // nothing there to keep: the next look lists again
    for (const auto& e : *listed)
      if (e.name != "chat.json" && matters(e.name)) kept.entries.emplace(e.name, e.type);
    kept.listed = true;
    return true;
  }
  for (const auto& name : changed) {
    if (name == "chat.json") {
      kept.meta.reset();
      continue;
    }
    if (auto f = kept.files.find(name); f != kept.files.end()) {
      keptChats().bytes -= int64_t(f->second.bytes);
      kept.files.erase(f);
    }
    if (auto now = dir.lstat(name)) kept.entries[name] = now->st_mode & S_IFMT;
    else kept.entries.erase(name);
  }
  return true;
}

// Each message file of a watched chat that decodes, in name order; only those told changed are read again.
void eachWatched(const RootDir& dir, KeptChat& kept, const std::function<void(const ChatMessage&)>& fn) {
  int64_t grown = 0;
  for (const auto& [name, type] : kept.entries) {
    if (!isMessageName(name)) continue;
    if (auto was = kept.files.find(name); was != kept.files.end()) {
      if (was->second.message) fn(*was->second.message);
      continue;
    }
    auto text = dir.readFile(name);
    if (!text) continue;
    auto m = parseChatMessage(*text);
    if (m) fn(*m);
    // What a link leads to is not watched: it is read as it comes, never kept.
    if (S_ISREG(type)) {
      grown += int64_t(text->size());
      kept.files.emplace(name, KeptFile{FileStamp{}, std::move(m), text->size()});
    }
  }
  keptChats().bytes += grown;
}

std::vector<ChatMessage> watchedMessages(const RootDir& dir, KeptChat& kept) {
  std::vector<ChatMessage> out;
  out.reserve(kept.entries.size());
  eachWatched(dir, kept, [&](const ChatMessage& m) { out.push_back(m); });
  return out;
}

// The description of a watched chat (its id not set).
std::optional<ChatMeta> watchedMeta(const RootDir& dir, KeptChat& kept) {
  if (kept.meta) return kept.meta->meta;
  auto st = dir.lstat("chat.json");
  auto text = dir.readFile("chat.json");
  if (!text) return std::nullopt;
  auto meta = parseChatMeta(*text);
  if (st && S_ISREG(st->st_mode)) kept.meta = KeptMeta{FileStamp{}, meta};
  return meta;
}

// Past this many bytes of kept messages the whole store starts again.
constexpr int64_t kKeptLimit = 64 << 20;
int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A file may change again within the tick of the clock that stamped it without its times
// moving, so only a file stamped two ticks before `now` (the coarse clock, read before
// its stat) is kept. Times in whole seconds tell of a file system that keeps no finer ones.
bool settled(const FileStamp& stamp, int64_t now) {
  static const int64_t tick = [] {
    timespec res{};
    clock_getres(CLOCK_REALTIME_COARSE, &res);
    return std::max<int64_t>(ns(res), 1'000'000);
  }();
  int64_t changed = std::max(stamp.mtime, stamp.ctime);
  bool wholeSeconds = stamp.mtime % 1'000'000'000 == 0 && stamp.ctime % 1'000'000'000 == 0;
  return changed < now - (wholeSeconds ? 2'000'000'000 : 2 * tick);
}

std::shared_ptr<KeptChat> keptChat(const std::string& folder) {
  KeptChats& kept = keptChats();
  std::lock_guard<std::mutex> lock(kept.mu);
  if (kept.bytes.load() > kKeptLimit) {
    kept.chats.clear();
    kept.bytes = 0;
  }
  auto& chat = kept.chats[folder];
  if (!chat) chat = std::make_shared<KeptChat>();
  return chat;
}

// A posted description is a few fields; anything this big is not one.
constexpr size_t kMetaBodyLimit = 1 << 20;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// White space as Unicode counts it.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = runeAt(s, i);
    if (!isSpace(r.c)) return false;
    i += r.len;
  }
  return true;
}

// The chat's own folder, or "" when the id could lead anywhere else.
std::string chatFolder(const std::string& chatsFolder, const std::string& chatID) {
  if (chatsFolder.empty() || !plainSegment(chatID)) return "";
  return chatsFolder + "/" + chatID;
}

std::optional<std::string> readIn(const std::string& folder, const std::string& name) {
  auto dir = RootDir::open(folder);
  if (!dir) return std::nullopt;
  auto text = dir->readFile(name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The merge rule, with the chat's folder open when the caller has it; the caller holds the chat's lock.
Err mergeIn(const std::string& folder, const RootDir* dir, const json& fields) {
  json stored = json::object();
  std::optional<std::string> text;
  if (dir) {
    if (auto got = dir->readFile("chat.json")) text = std::move(*got);
  } else {
    text = readIn(folder, "chat.json");
  }
  if (text) {
    auto parsed = json::parse(*text, nullptr, false);
    if (parsed.is_object()) stored = std::move(parsed);
  }
  std::optional<json> author;
  if (auto it = stored.find("author"); it != stored.end() && it->is_string() && !it->get<std::string>().empty())
    author = *it;
  for (const auto& [key, value] : fields.items()) stored[key] = value;
  if (author) stored["author"] = *author;
  if (!stored.contains("created") || stored["created"].is_null()) stored["created"] = nowMs();
  if (!stored.contains("updated") || stored["updated"].is_null()) stored["updated"] = stored["created"];
  stored.erase("id");
  std::string merged = toWire(stored);
  // Most recounts change nothing: the file is then left as it is.
  if (text && *text == merged) return std::nullopt;
  return writeAtomic(folder + "/chat.json", merged, 0644);
}

Err mergeLocked(const std::string& chatsFolder, const std::string& chatID, const json& fields) {
  if (!fields.is_object()) return Error("a chat's description is a JSON object");
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return Error(noSuchPath);
  return mergeIn(folder, nullptr, fields);
}

// The coarse clock that stamps files, read before the files are looked at.
int64_t coarseNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return ns(now);
}

// The stamp of a plain file of the folder; none for anything else (a link is not followed).
std::optional<FileStamp> stampOf(const RootDir& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The message files of the listing that decode, in its order; only files that changed since
// they were last read are read again. The caller holds the kept chat's lock.
std::vector<ChatMessage> messagesIn(const RootDir& dir, const std::vector<DirEntry>& entries, KeptChat& kept,
                                    int64_t now) {
  std::vector<ChatMessage> out;
  std::map<std::string, KeptFile> files;
  int64_t grown = 0;
  for (const auto& e : entries) {
    if (!isMessageName(e.name)) continue;
    auto stamp = stampOf(dir, e.name);
    if (!stamp) {
      // Not a plain file (or gone): read as it comes, never kept.
      auto text = dir.readFile(e.name);
      if (!text) continue;
      if (auto m = parseChatMessage(*text)) out.push_back(std::move(*m));
      continue;
    }
    auto was = kept.files.find(e.name);
    if (was != kept.files.end() && was->second.stamp == *stamp) {
      if (was->second.message) out.push_back(*was->second.message);
      files.insert(kept.files.extract(was));
      continue;
    }
    auto text = dir.readFile(e.name);
    if (!text) continue;
    auto m = parseChatMessage(*text);
    if (m) out.push_back(*m);
    if (settled(*stamp, now)) {
      grown += int64_t(text->size());
      files.emplace(e.name, KeptFile{*stamp, std::move(m), text->size()});
    }
  }
  for (const auto& [_, gone] : kept.files) grown -= int64_t(gone.bytes);
  kept.files = std::move(files);
  keptChats().bytes += grown;
  return out;
}

// The chat's description (its id not set), from what was kept while chat.json is the same
// file. The caller holds the kept chat's lock.
std::optional<ChatMeta> metaIn(const RootDir& dir, KeptChat& kept, int64_t now) {
  auto stamp = stampOf(dir, "chat.json");
  if (stamp && kept.meta && kept.meta->stamp == *stamp) return kept.meta->meta;
  kept.meta.reset();
  auto text = dir.readFile("chat.json");
  if (!text) return std::nullopt;
  auto meta = parseChatMeta(*text);
  if (stamp && settled(*stamp, now)) kept.meta = KeptMeta{*stamp, meta};
  return meta;
}

// The latest time said in the chat's messages, none before `from`: what a recount makes "updated".
int64_t latestSaid(const std::string& chatsFolder, const std::string& chatID, int64_t from) {
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return from;
  auto dir = RootDir::open(folder);
  if (!dir) return from;
  auto kept = keptChat(folder);
  std::lock_guard<std::mutex> lock(kept->mu);
  int64_t latest = from;
  if (watchedLook(*dir, kept)) {
    eachWatched(*dir, *kept, [&](const ChatMessage& m) { latest = std::max(latest, m.ts); });
    return latest;
  }
  auto entries = dir->list("");
  if (!entries) return from;
  for (const auto& m : messagesIn(*dir, *entries, *kept, coarseNow())) latest = std::max(latest, m.ts);
  return latest;
}

}  // namespace

bool isMessageName(std::string_view name) {
  static const RE2* pattern = new RE2(R"(^\d{13}-[^/]+\.json$)");
  // Every look at a chat asks this of each of its names: a name of ASCII alone is told without the pattern.
  constexpr std::string_view ext = ".json";
  if (name.size() < 13 + 1 + 1 + ext.size()) return false;
  for (size_t i = 0; i < 13; i++)
    if (name[i] < '0' || name[i] > '9') return false;
  if (name[13] != '-' || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view middle = name.substr(14, name.size() - 14 - ext.size());
  if (std::all_of(middle.begin(), middle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return middle.find('/') == std::string_view::npos;
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *pattern);
}

std::string messagePath(const std::string& chatID, const ChatMessage& m) {
  char ts[32];
  snprintf(ts, sizeof ts, "%013lld", static_cast<long long>(m.ts));
  return ".chats/" + chatID + "/" + ts + "-" + m.id + ".json";
}

DraftPath theirDraft(std::string_view rest, const std::string& who) {
  if (rest == "drafts") return {true, false};
  constexpr std::string_view prefix = "drafts/";
  if (rest.substr(0, prefix.size()) != prefix) return {false, false};
  std::string_view name = rest.substr(prefix.size());
  bool theirs = plainSegment(name) && !who.empty() && equalFold(name, who);
  return {true, theirs};
}

std::optional<ChatMeta> readChatMeta(const std::string& chatsFolder, const std::string& chatID) {
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return std::nullopt;
  auto dir = RootDir::open(folder);
  if (!dir) return std::nullopt;
  auto kept = keptChat(folder);
  std::lock_guard<std::mutex> lock(kept->mu);
  int64_t now = coarseNow();
  auto meta = watchedLook(*dir, kept) ? watchedMeta(*dir, *kept) : metaIn(*dir, *kept, now);
  if (meta) meta->id = chatID;
  return meta;
}

std::vector<ChatMessage> readChatMessages(const std::string& chatsFolder, const std::string& chatID) {
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return {};
  auto dir = RootDir::open(folder);
  if (!dir) return {};
  auto kept = keptChat(folder);
  std::lock_guard<std::mutex> lock(kept->mu);
  if (watchedLook(*dir, kept)) return watchedMessages(*dir, *kept);
  auto entries = dir->list("");
  if (!entries) return {};
  return messagesIn(*dir, *entries, *kept, coarseNow());
}

ChatRead readChat(const std::string& chatsFolder, const std::string& chatID) {
  ChatRead out;
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return out;
  auto dir = RootDir::open(folder);
  if (!dir) return out;
  auto kept = keptChat(folder);
  std::lock_guard<std::mutex> lock(kept->mu);
  int64_t now = coarseNow();
  if (watchedLook(*dir, kept)) {
    out.meta = watchedMeta(*dir, *kept);
    if (out.meta) out.meta->id = chatID;
    if (!kept->listed) return out;
    out.messages = watchedMessages(*dir, *kept);
    out.drafts = kept->entries.count("drafts") > 0;
    return out;
  }
  out.meta = metaIn(*dir, *kept, now);
  if (out.meta) out.meta->id = chatID;
  auto entries = dir->list("");
  if (!entries) return out;
  out.messages = messagesIn(*dir, *entries, *kept, now);
  out.drafts = std::any_of(entries->begin(), entries->end(), [](const DirEntry& e) { return e.name == "drafts"; });
  return out;
}

std::optional<ChatMessage> draftOf(const std::string& chatsFolder, const std::string& chatID,
                                   const std::string& person) {
  if (!plainSegment(person)) return std::nullopt;
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return std::nullopt;
  auto text = readIn(folder, "drafts/" + lowerASCII(person));
  if (!text) return std::nullopt;
  auto m = parseChatMessage(*text);
  if (!m || blank(m->text)) return std::nullopt;
  return m;
}

void endSaidDraft(const std::string& chatsFolder, const std::string& chatID, const std::string& rest) {
  if (!isMessageName(rest)) return;
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return;
  // Most chats keep no drafts: then there is nothing to end, and the message need not be read.
  struct stat there {};
  if (::lstat((folder + "/drafts").c_str(), &there) != 0) return;
  auto text = readIn(folder, rest);
  if (!text) return;
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  std::string author;
  if (auto it = j.find("author"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return;
    author = it->get<std::string>();
  }
  // An author of "." or ".." would name the drafts folder or the chat itself.
  if (!plainSegment(author)) return;
  auto dir = RootDir::open(folder);
  if (!dir) return;
  auto drafts = dir->sub("drafts");
  if (!drafts) return;
  std::string name = lowerASCII(author);
  auto st = drafts->lstat(name);
  if (!st || !S_ISREG(st->st_mode)) return;
  // Without AT_REMOVEDIR only a non-folder can go, even if the entry changed meanwhile.
  ::unlinkat(drafts->fd(), name.c_str(), 0);
}

Err mergeChatMeta(const std::string& chatsFolder, const std::string& chatID, BodyReader& body) {
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    bytes.append(buf, *n);
    if (bytes.size() > kMetaBodyLimit) return Error("a chat's description is at most 1 MiB");
  }
  json fields;
  try {
    fields = json::parse(bytes);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!fields.is_object()) return Error("a chat's description is a JSON object");
  ChatLock lock(chatsFolder, chatID);
  return mergeLocked(chatsFolder, chatID, fields);
}

Err mergeMeta(const std::string& chatsFolder, const std::string& chatID, const json& fields) {
  ChatLock lock(chatsFolder, chatID);
  return mergeLocked(chatsFolder, chatID, fields);
}

void tallyChat(const std::string& chatsFolder, const std::string& chatID, bool opens) {
  // The recount reads from disk only the files that changed since the last one.
  ChatLock lock(chatsFolder, chatID);
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return;
  auto dir = RootDir::open(folder);
  if (!dir) return;
  // One look at the chat gives its description and the latest time said in it, as tallied counts it, without
  // copying the messages out.
  std::optional<ChatMeta> meta;
  int64_t latest = 0;
  {
    auto kept = keptChat(folder);
    std::lock_guard<std::mutex> held(kept->mu);
    int64_t now = coarseNow();
    if (watchedLook(*dir, kept)) {
      meta = watchedMeta(*dir, *kept);
      if (meta) {
        latest = meta->created;
        eachWatched(*dir, *kept, [&](const ChatMessage& m) { latest = std::max(latest, m.ts); });
      }
    } else {
      meta = metaIn(*dir, *kept, now);
      if (meta) {
        latest = meta->created;
        if (auto entries = dir->list(""))
          for (const auto& m : messagesIn(*dir, *entries, *kept, now)) latest = std::max(latest, m.ts);
      }
    }
  }
  if (!meta && opens) {
    mergeIn(folder, &*dir, json{{"state", "open"}});
    meta = readChatMeta(chatsFolder, chatID);
    if (meta) latest = latestSaid(chatsFolder, chatID, meta->created);
  }
  if (!meta) return;
  mergeIn(folder, &*dir, json{{"updated", latest}});
}

ChatMeta tallied(const std::vector<ChatMessage>& messages, ChatMeta meta) {
  meta.updated = meta.created;
  bool claude = false;
  for (const auto& m : messages) {
    meta.updated = std::max(meta.updated, m.ts);
    if (m.agent == "claude") claude = true;
    for (const auto& n : namesIn(m)) claude = claude || n == "claude";
  }
  meta.agents.clear();
  if (claude) meta.agents.push_back("claude");
  meta.pins.clear();
  for (size_t i = 0; i < messages.size(); i++)
    if (i == 0 || !messages[i].point.at.empty()) meta.pins.push_back(messages[i]);
  const ChatMessage* last = lastOf(messages);
  meta.last = last ? std::optional<ChatMessage>(*last) : std::nullopt;
  return meta;
}

void say(const StoreWrite& write, const std::string& chatID, const std::optional<json>& fields,
         const ChatMessage& message) {
  // Ids that are not one plain name would put the files somewhere else, or make the
  // message file no message.
  if (!write || !plainSegment(chatID) || !plainSegment(message.id)) return;
  if (fields) {
    json meta = fields->is_object() ? *fields : json::object();
    meta["state"] = "open";
    meta["created"] = message.ts;
    write(".chats/" + chatID + "/chat.json", toWire(meta));
  }
  write(messagePath(chatID, message), toWire(chatMessageJSON(message)));
}

std::vector<std::string> namesIn(const ChatMessage& m) {
  std::vector<std::string> out;
  for (const auto& t : m.to)
    if (t != "*" && !isEmail(t)) out.push_back(lowerASCII(t));
  return out;
}

const ChatMessage* lastOf(const std::vector<ChatMessage>& messages,
                          const std::function<bool(const ChatMessage&)>& filter) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if ((!filter || filter(*it)) && !blank(it->text)) return &*it;
  return nullptr;
}

std::string glimpse(std::string_view text, size_t n) {
  std::string joined;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    Rune r = runeAt(text, i);
    if (isSpace(r.c)) {
      inWord = false;
    } else {
      if (!inWord && !joined.empty()) joined += ' ';
      joined.append(text.substr(i, r.len));
      inWord = true;
    }
    i += r.len;
  }
  size_t chars = 0, cut = 0;
  for (size_t i = 0; i < joined.size();) {
    if (chars == n) cut = i;
    chars++;
    i += runeAt(joined, i).len;
  }
  if (chars <= n) return joined;
  return joined.substr(0, cut) + "…";
}

}  // namespace torvane
