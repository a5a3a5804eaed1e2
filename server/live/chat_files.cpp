#include "live/chat_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <re2/re2.h>

#include "base/fs/atomic.h"
#include "base/fs/root_dir.h"
#include "base/http/headers.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "places/git_files.h"
#include "places/lines.h"
#include "places/refusals.h"
#include "places/repos.h"

namespace torvane {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Every merge and recount of every chat of the process runs under this one lock, so
// two writers of one chat.json cannot lose each other's fields.
std::mutex& chatMetaLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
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

// The merge rule; the caller holds the chat-meta lock.
Err mergeLocked(const std::string& chatsFolder, const std::string& chatID, const json& fields) {
  if (!fields.is_object()) return Error("a chat's description is a JSON object");
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return Error(noSuchPath);
  json stored = json::object();
  if (auto text = readIn(folder, "chat.json")) {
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
  return writeAtomic(folder + "/chat.json", toWire(stored), 0644);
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
  auto text = readIn(folder, "chat.json");
  if (!text) return std::nullopt;
  auto meta = parseChatMeta(*text);
  if (meta) meta->id = chatID;
  return meta;
}

std::vector<ChatMessage> readChatMessages(const std::string& chatsFolder, const std::string& chatID) {
  std::vector<ChatMessage> out;
  std::string folder = chatFolder(chatsFolder, chatID);
  if (folder.empty()) return out;
  auto dir = RootDir::open(folder);
  if (!dir) return out;
  auto entries = dir->list("");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!isMessageName(e.name)) continue;
    auto text = dir->readFile(e.name);
    if (!text) continue;
    if (auto m = parseChatMessage(*text)) out.push_back(std::move(*m));
  }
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
  std::lock_guard<std::mutex> lock(chatMetaLock());
  return mergeLocked(chatsFolder, chatID, fields);
}

Err mergeMeta(const std::string& chatsFolder, const std::string& chatID, const json& fields) {
  std::lock_guard<std::mutex> lock(chatMetaLock());
  return mergeLocked(chatsFolder, chatID, fields);
}

void tallyChat(const std::string& chatsFolder, const std::string& chatID, bool opens) {
  std::lock_guard<std::mutex> lock(chatMetaLock());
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
