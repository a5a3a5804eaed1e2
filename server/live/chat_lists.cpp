#include "live/chat_lists.h"

#include <optional>

#include <algorithm>
#include <chrono>

#include <re2/re2.h>

#include "base/fs/root_dir.h"
#include "base/http/headers.h"
#include "base/text/strings.h"
#include "live/chat_notices.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/repos.h"
#include "places/roles.h"
#include "places/walks.h"

namespace torvane {
namespace {

bool toEveryone(const ChatMessage& m) { return std::find(m.to.begin(), m.to.end(), "*") != m.to.end(); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// heardIn with the member rule already settled for the person.
Heard heardAs(const std::vector<ChatMessage>& messages, const std::string& person, const ChatMeta& meta, bool member) {
  Heard h;
  h.messages = heardBy(messages, person, member);
  // A chat just begun shows only to the one who began it.
  h.may = !h.messages.empty() || (messages.empty() && !person.empty() && equalFold(person, meta.author));
  return h;
}

// The names of the folders in the chats folder, in name order; a link counts by what it leads to.
std::vector<std::string> chatFolders(const std::string& chatsFolder) {
  std::vector<std::string> out;
  if (chatsFolder.empty()) return out;
  auto dir = RootDir::open(chatsFolder);
  if (!dir) return out;
  auto entries = dir->list("");
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.isDir() || (!e.isFile() && isDir(chatsFolder + "/" + e.name))) out.push_back(e.name);
  return out;
}

// Newest updated first, ties by creation.
template <typename T, typename Meta>
void newestFirst(std::vector<T>& chats, const Meta& meta) {
  std::stable_sort(chats.begin(), chats.end(),
                   [&](const T& a, const T& b) { return meta(a).created < meta(b).created; });
  std::stable_sort(chats.begin(), chats.end(),
                   [&](const T& a, const T& b) { return meta(a).updated > meta(b).updated; });
}

}  // namespace

std::vector<ChatMessage> heardBy(const std::vector<ChatMessage>& messages, const std::string& person, bool member) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  // The person's mail address is read from disk only when a message is addressed to some address at all.
  std::optional<std::string> mail;
  bool hit = false;
  for (const auto& m : messages) {
    if (!hit && !person.empty()) {
      hit = equalFold(m.author, person);
      for (const auto& t : m.to) {
        if (hit) break;
        hit = equalFold(t, person);
        if (!hit && isEmail(t)) {
          if (!mail) mail = mailOf(person);
          hit = !mail->empty() && t == *mail;
        }
      }
    }
    if (hit || (member && toEveryone(m))) out.push_back(m);
  }
  return out;
}

Heard heardIn(const std::string& owner, const std::string& name, const std::vector<ChatMessage>& messages,
              const std::string& person, const ChatMeta& meta) {
  return heardAs(messages, person, meta, mayAt(owner, name, person, levelView));
}

std::vector<ChatMeta> listChats(const std::string& chatsFolder) {
  std::vector<ChatMeta> out;
  for (const auto& n : chatFolders(chatsFolder))
    if (auto meta = readChatMeta(chatsFolder, n)) out.push_back(std::move(*meta));
  newestFirst(out, [](const ChatMeta& m) -> const ChatMeta& { return m; });
  return out;
}

std::vector<ChatMeta> placeChatList(const std::string& owner, const std::string& name, const std::string& reader,
                                    const SawUpTo& saw) {
  std::string address = name.empty() ? owner : placeAddress(owner, name);
  std::string folder = chatsDir(owner, name);
  auto work = atWork(owner, name);
  std::vector<std::string> members = membersOf(owner, name, levelView);
  // The reader's rank is one for every chat of the place.
  bool member = mayAt(owner, name, reader, levelView);
  int64_t now = nowMs();
  // One look at each chat's folder gives its description, messages and whether drafts are kept.
  std::vector<ChatRead> chats;
  for (const auto& n : chatFolders(folder)) {
    ChatRead read = readChat(folder, n);
    if (read.meta) chats.push_back(std::move(read));
  }
  newestFirst(chats, [](const ChatRead& c) -> const ChatMeta& { return *c.meta; });
  std::vector<ChatMeta> out;
  for (ChatRead& chat : chats) {
    ChatMeta meta = std::move(*chat.meta);
    const auto& messages = chat.messages;
    // A stored list of members never shows: only those who took part.
    meta.members.clear();
    for (const auto& m : members)
      if (!heardBy(messages, m, false).empty()) meta.members.push_back(m);
    meta.place = address;
    meta.everyone = std::any_of(messages.begin(), messages.end(), toEveryone);
    Heard heard = heardAs(messages, reader, meta, member);
    if (!heard.may) continue;
    // The tallies are of what this reader heard.
    meta = tallied(heard.messages, std::move(meta));
    int64_t seen = saw && !reader.empty() ? saw(owner, name, meta.id, reader) : 0;
    meta.yours = waitsOn(heard.messages, reader, seen, now, meta);
    meta.draft = chat.drafts ? draftOf(folder, meta.id, reader) : std::nullopt;
    auto w = work.find(meta.id);
    meta.work = w == work.end() ? std::vector<HereRow>{} : w->second;
    out.push_back(std::move(meta));
  }
  std::stable_sort(out.begin(), out.end(), [](const ChatMeta& a, const ChatMeta& b) { return a.updated > b.updated; });
  return out;
}

bool waitsOn(const std::vector<ChatMessage>& messages, const std::string& reader, int64_t seen, int64_t now,
             const ChatMeta& meta) {
  if (reader.empty() || meta.state != "open" || meta.when > now) return false;
  for (const auto& m : messages)
    if (m.ts > seen && toEveryone(m) && !equalFold(m.author, reader)) return true;
  bool inChat = equalFold(meta.author, reader) || !heardBy(messages, reader, false).empty();
  if (!inChat) return false;
  if (const ChatMessage* last = lastOf(messages)) {
    bool anyPerson =
        std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.agent.empty(); });
    if (anyPerson) return !last->agent.empty() || !equalFold(last->author, reader);
    return last->ts > seen;
  }
  return meta.when != 0;  // a put-off chat that came due
}

Addressed addressed(const std::string& text, bool byPerson, const std::vector<std::string>& known) {
  // The address's domain stops at a colon, so "ann@x.io: hi" addresses ann@x.io and not
  // "ann@x.io:", which is no address.
  static const RE2* lead = new RE2(R"(^\s*(@?[^\s@,;:]+|[^\s@,;]+@[^\s@,;:]+\.[^\s@,;:]{2,})[\s,;:]+)");
  static const RE2* plainName = new RE2(R"(^[\w-]+$)");
  static const RE2* mention = new RE2(R"((?:^|[^\w&])@([\w-]+))");
  Addressed out;
  std::string rest = text;
  if (byPerson) {
    for (;;) {
      re2::StringPiece in(rest);
      std::string token;
      if (!RE2::Consume(&in, *lead, &token)) break;
      token = lowerASCII(token);
      bool hasAt = !token.empty() && token[0] == '@';
      std::string word = hasAt ? token.substr(1) : token;
      if (isEmail(token)) {
        addOnce(out.names, token);
      } else if (hasAt &&
                 std::any_of(known.begin(), known.end(), [&](const std::string& k) { return lowerASCII(k) == word; })) {
        addOnce(out.names, "*");
      } else if (!RE2::FullMatch(word, *plainName) || word == "everyone" || (!hasAt && word != "claude")) {
        break;  // not an address: it stays in the text
      } else {
        addOnce(out.names, word);
      }
      rest = std::string(in.data(), in.size());
    }
  }
  // Mentions are looked for in the whole rest, where "^" is its start only.
  re2::StringPiece whole(rest);
  re2::StringPiece found[2];
  size_t at = 0;
  while (at <= rest.size() && mention->Match(whole, at, rest.size(), RE2::UNANCHORED, found, 2)) {
    std::string word = lowerASCII(std::string(found[1].data(), found[1].size()));
    if (word != "everyone") addOnce(out.names, word);
    at = size_t(found[0].data() + found[0].size() - rest.data());
  }
  out.rest = trimSpace(rest);
  return out;
}

}  // namespace torvane
