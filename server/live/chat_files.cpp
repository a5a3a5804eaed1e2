#include "live/chat_files.h"

#include <fcntl.h>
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
  std::mutex mu;
  std::map<std::string, KeptFile> files;  // message files by name
  std::optional<KeptMeta> meta;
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

// The merge rule; the caller holds the chat's lock.
Err mergeLocked(const std::string& chatsFolder, const std::string& chatID, const json& fields) {
  if (!fields.is_object()) return Error("a chat's description is a JSON object");
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return Error(noSuchPath);
  json stored = json::object();
  auto text = readIn(folder, "chat.json");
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

}  // namespace

bool isMessageName(std::string_view name) {
  static const RE2* pattern = new RE2(R"(^\d{13}-[^/]+\.json$)");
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
  auto meta = metaIn(*dir, *kept, coarseNow());
  if (meta) meta->id = chatID;
  return meta;
}

std::vector<ChatMessage> readChatMessages(const std::string& chatsFolder, const std::string& chatID) {
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return {};
  auto dir = RootDir::open(folder);
  if (!dir) return {};
  auto entries = dir->list("");
  if (!entries) return {};
  auto kept = keptChat(folder);
  std::lock_guard<std::mutex> lock(kept->mu);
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
  auto meta = readChatMeta(chatsFolder, chatID);
  if (!meta && opens) {
    mergeLocked(chatsFolder, chatID, json{{"state", "open"}});
    meta = readChatMeta(chatsFolder, chatID);
  }
  if (!meta) return;
  ChatMeta counted = tallied(readChatMessages(chatsFolder, chatID), std::move(*meta));
  mergeLocked(chatsFolder, chatID, json{{"updated", counted.updated}});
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
