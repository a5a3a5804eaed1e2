/*
 * Stands between the router and a place's chats: a request is answered here, or handed back by
 * returning false, perhaps with a new body. chatsMount first settles which place is meant, then
 * how much of the chat the caller hears, and only then lists chats or prepares a write. The
 * changes to a write are Rewrite functions run in order over one decoded object, so each sees what
 * the one before it did. wakes serves local folders instead: it never answers, but rewrites the
 * body and starts the wake decision on its own task.
 */
#include "protocol/chats.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "accounts/digests.h"
#include "base/http/headers.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "live/chats_mount.h"
#include "places/past_place.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "places/roles.h"
#include "protocol/cards.h"

namespace torvane {

namespace {

// The most a chat file's body may be before it is rewritten: far past any message, short of holding a whole upload.
constexpr size_t kChatBodyLimit = 4 * 1024 * 1024;
// A message woken on this machine is relayed cut at this length.
constexpr size_t kWakeBodyLimit = 1024 * 1024;

// Also the answer for a chat or draft the caller may not see, so that it does not tell them the
// thing exists.
void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

bool reading(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whole numbers pass through a double, as they do in the clients that read these files.
void throughDoubles(nlohmann::json& v) {
  // Unsigned is asked first because is_number_integer is true for unsigned values too. Past 2^53 a
  // number may round: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) {
    v = double(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    v = double(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& item : v) throughDoubles(item);
  }
}

// Ignores case, so "ann" is not added beside "Ann".
bool hasFold(const std::vector<std::string>& list, const std::string& s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return equalFold(x, s); });
}

// A "user" message that names an agent is not a person's: it loses "*" and is not sent on to the
// editors.
bool personSaid(const ChatMessage& m) { return m.role == "user" && m.agent.empty(); }

// With no receivers the key goes away rather than staying as an empty list.
void setTo(nlohmann::json& object, const std::vector<std::string>& to) {
  if (to.empty()) object.erase("to");
  else object["to"] = to;
}

// Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
std::string fileOf(const std::string& chat, const ChatMessage& m) {
  std::string path = messagePath(chat, m);
  return path.substr(path.rfind('/') + 1);
}

// Guards wakeDecider, which is copied under the lock and called outside it.
std::mutex wakeMu;
WakeBy wakeDecider;

}  // namespace

// When the change returns false, whatever it did to the object is dropped and the original bytes
// go back, numbers untouched.
std::string rewriteJSON(std::string body, const Rewrite& change) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(body);
  } catch (const std::exception&) {
    return body;
  }
  if (!object.is_object() || !change(body, object)) return body;
  throughDoubles(object);
  return toWire(object);
}

bool rewriteBody(Request& r, const Rewrite& change) {
  std::string bytes;
  char buf[16384];
  // Reads on at exactly the limit to tell a body of 4 MiB from a longer one; it overshoots by at
  // most one buffer.
  while (bytes.size() <= kChatBodyLimit) {
    auto got = r.read(buf, sizeof buf);
    if (!got || *got == 0) break;  // a read that failed passes on what came before it
    bytes.append(buf, *got);
  }
  bool whole = bytes.size() <= kChatBodyLimit;
  if (whole) bytes = rewriteJSON(std::move(bytes), change);
  // The length must follow the new bytes, and is taken before they are moved away.
  r.contentLength = int64_t(bytes.size());
  r.body = std::make_shared<StringBody>(std::move(bytes));
  return whole;
}

// An author sent by the client is overwritten, while a branch it sent is kept.
Rewrite authored(std::string who, bool notMeta, std::string branch) {
  return [who = std::move(who), notMeta, branch = std::move(branch)](std::string_view, nlohmann::json& object) {
    if (!who.empty()) object["author"] = who;
    if (notMeta && !object.contains("branch") && !branch.empty()) object["branch"] = branch;
    return true;
  };
}

Rewrite forWhom(std::vector<std::string> names) {
  return [names = std::move(names)](std::string_view, nlohmann::json& object) {
    ChatMessage m;
    if (!decodeChatMessage(object, m)) return false;
    bool person = personSaid(m);
    Addressed said = addressed(m.text, person, names);
    // Receivers sent with the message stay first: `to` ["Ann"] with "ann" and "bob" named in the
    // text gives ["Ann", "bob"].
    std::vector<std::string> to = m.to;
    for (const auto& n : said.names)
      if (!hasFold(to, n)) to.push_back(n);
    // Only a person's message, from someone who may say it to everyone, keeps "*".
    if (names.empty() || !person) to.erase(std::remove(to.begin(), to.end(), "*"), to.end());
    setTo(object, to);
    // When nothing was taken off the text, it stays as sent, with its surrounding blanks.
    if (said.rest != trimSpace(m.text)) object["text"] = said.rest;
    return true;
  };
}

// The editors are looked up when the rewrite runs, not when it is made.
Rewrite toEditors(std::string owner, std::string name) {
  return [owner = std::move(owner), name = std::move(name)](std::string_view, nlohmann::json& object) {
    ChatMessage m;
    if (!decodeChatMessage(object, m) || !personSaid(m)) return false;
    std::vector<std::string> to = m.to;
    for (const auto& editor : membersOf(owner, name, levelEdit))
      if (!hasFold(to, editor)) to.push_back(editor);
    setTo(object, to);
    return true;
  };
}

bool heardPart(ResponseWriter& w, Request& r, const std::string& chat, std::string file, Place& place,
               const std::vector<ChatMessage>& heard) {
  // Writes are not narrowed here; chatsMount judges them.
  if (!reading(r)) return false;
  if (!file.empty() && file.back() == '/') file.pop_back();
  std::set<std::string> files;
  for (const auto& m : heard) files.insert(fileOf(chat, m));
  // A file the reader hears goes back to the router to be served; any other name below is answered
  // as not found, an unheard message included.
  if (file == "chat.json" || files.count(file)) return false;
  if (!file.empty()) {
    notFound(w);
    return true;
  }
  auto store = place.store();
  std::string folder = ".chats/" + chat;
  auto listed = store->list(folder);
  if (!listed) {
    refuse(w, listed.error());
    return true;
  }
  std::vector<Row> rows;
  for (auto& row : *listed)
    if (!row.dir && (row.name == "chat.json" || files.count(row.name))) rows.push_back(std::move(row));
  // Rows the reader does not hear are gone by now, so none of them is completed.
  rows = enrichWith(*store, folder, std::move(rows));
  writeJSON(w, contentsJSON(Self{}, rowsJSON(rows)));
  return true;
}

bool chatsMount(Place& given, ResponseWriter& w, Request& r, const std::string& rest) {
  Place* place = &given;
  if (auto* past = dynamic_cast<PastPlace*>(&given)) {
    if (!reading(r)) {
      notFound(w);
      return true;
    }
    // A place at a commit shows today's chats.
    place = past->wrapped.get();
  }
  if (localPlace(*place)) {
    // A local folder's chats are the cloud's, relayed whole; with no link to relay them through there are none here.
    if (place->clouded()) place->serveBackstage(w, r, rest.empty() ? ".chats" : ".chats/" + rest);
    else notFound(w);
    return true;
  }
  // Only the first slash cuts: "c1/drafts/x" is chat "c1" and file "drafts/x".
  auto [chat, file] = cutFirst(rest, '/');
  PlaceLoc loc = place->where().first;
  std::string who = place->who();
  bool message = isMessageName(file);
  if (!rest.empty()) {
    DraftPath draft = theirDraft(file, who);
    if (draft.draft && !draft.theirs) {
      notFound(w);
      return true;
    }
    std::string folder = chatsDir(loc.owner, loc.name);
    // One look at the chat gives its description and its messages.
    ChatRead read = readChat(folder, chat);
    if (auto& meta = read.meta) {
      const auto& messages = read.messages;
      Heard heard = heardIn(loc.owner, loc.name, messages, who, *meta);
      if (!heard.may) {
        notFound(w);
        return true;
      }
      // Someone who overheard may still write drafts and "seen"; for chat "c1" the refusal spells
      // out {"of":"c1"} for their own chat.json.
      if (r.method == "PUT" && (file == "chat.json" || message) && overheard(loc.owner, loc.name, messages, who)) {
        std::string of = toWire(nlohmann::json{{"of", chat}});
        refuse(w,
               Error(Refusal{403, "this was said to everyone: answer it in a chat of your own, its chat.json " + of}));
        return true;
      }
      // A reader who hears every message skips this, and the router serves the chat whole.
      if (heard.messages.size() < messages.size() && heardPart(w, r, chat, file, *place, heard.messages)) return true;
    }
  }
  if (reading(r)) {
    if (!rest.empty()) return false;
    if (!place->may("", 1)) {
      notFound(w);
      return true;
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& c : place->chats()) rows.push_back(chatMetaJSON(c));
    writeJSON(w, contentsJSON(Self{}, std::move(rows)));
    return true;
  }
  if (r.method != "PUT" || chat.empty()) return false;
  // Answered with 204 whether or not it was recorded, so "seen" is never stored as a file.
  if (file == "seen") {
    // Only the service keeps who saw what.
    if (place->may("", 1) && place->cloudRole()) toldChat(loc, who, chat);
    w.writeHeader(204);
    return true;
  }
  bool meta = file == "chat.json";
  // Other files go back to the router with their body unread.
  if (!meta && !message && file.rfind("drafts/", 0) != 0) return false;
  bool editor = mayAt(loc.owner, loc.name, who, levelEdit);
  // Only the branch of the store's self is wanted: asked alone, it is read without the rest.
  std::string branch = place->store()->branch();
  std::vector<Rewrite> steps{authored(who, !meta, branch)};
  // Editors can address all by "everyone" or by the place's last name, or the owner's when the
  // place has no name.
  if (message && editor) steps.push_back(forWhom({"everyone", loc.name.empty() ? loc.owner : baseOf(loc.name)}));
  // Others get no names, which strips "*"; toEditors then decodes the object anew and adds to the
  // list that is left.
  if (message && !editor) {
    steps.push_back(forWhom({}));
    steps.push_back(toEditors(loc.owner, loc.name));
  }
  bool whole = rewriteBody(r, [&](std::string_view raw, nlohmann::json& object) {
    bool changed = false;
    // The step stands before the "or", so it runs even when an earlier one already changed
    // something.
    for (const auto& step : steps) changed = step(raw, object) || changed;
    return changed;
  });
  if (!whole) {
    // The rest of the body is still unread on the connection, so it can't carry another request.
    w.closeAfterAnswer();
    refuse(w, Error(Refusal{413, "a chat file holds up to 4 MB"}));
    return true;
  }
  return false;
}

void setWakeBy(WakeBy decide) {
  std::lock_guard lock(wakeMu);
  wakeDecider = std::move(decide);
}

void wakes(const std::string& root, Request& r, const std::string& rest) {
  auto [chat, file] = cutFirst(rest, '/');
  if (r.method != "PUT" || chat.empty() || !isMessageName(file)) return;
  // The result is not needed: a body too long to be rewritten is cut below all the same.
  rewriteBody(r, forWhom({"everyone"}));
  std::string bytes;
  char buf[16384];
  while (bytes.size() < kWakeBodyLimit) {
    // Each read asks for no more than is left, so the body never passes 1 MiB.
    auto got = r.read(buf, std::min(sizeof buf, kWakeBodyLimit - bytes.size()));
    if (!got || *got == 0) break;
    bytes.append(buf, *got);
  }
  r.contentLength = int64_t(bytes.size());
  r.body = std::make_shared<StringBody>(bytes);
  WakeBy decide;
  {
    std::lock_guard lock(wakeMu);
    decide = wakeDecider;
  }
  // Everything is captured by value, since the task may outlive the request.
  go([decide, root, chat, file, bytes] {
    if (decide) return decide(root, chat, file, bytes, true);
    logf("a message in chat %s of %s wakes no agent: none runs here", chat.c_str(), root.c_str());
  });
}

}  // namespace torvane
