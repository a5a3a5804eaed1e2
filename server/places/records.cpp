/*
 * Turns the records into ordered JSON and back, and makes file stamps from stat results. Writers
 * leave out most empty fields, and readers leave the target alone when a key is missing, so a
 * left-out field comes back as its default in a fresh record. Decoders chain strict field readers
 * with &&, so the first wrong type fails the whole record. decodeHereAt is the exception: it drops
 * a bad field and keeps the rest.
 */
#include "places/records.h"

#include <cinttypes>
#include <cstdio>

namespace torvane {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Field readers: absent or null leaves the target as it is; a value of another type
// fails the whole record, as a strict decoder would.
bool str(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The JSON library keeps non-negative and negative whole numbers as different types, hence two
// branches. 9223372036854775808, one above the int64_t maximum, is refused rather than wrapped to
// a negative; 1.5 is refused as not whole.
bool num(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return false;
    out = int64_t(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool flag(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool texts(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Cleared only once the value is known to be an array: null keeps the old entries, while []
  // empties them.
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// Reads an array of records with the decoder it is given. Each element gets a fresh item, so a
// field missing in one can't carry over from the one before. When an element fails, the earlier
// ones are already in out, so a caller that goes on after false must clear it.
template <class T>
bool list(const json& j, const char* key, std::vector<T>& out, bool (*decode)(const json&, T&)) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.clear();
  for (const auto& v : *it) {
    T item;
    if (!decode(v, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// Decodes into a message of its own and hands it over only when whole, so a failure never leaves a
// half-filled optional.
bool message(const json& j, const char* key, std::optional<ChatMessage>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  ChatMessage m;
  if (!decodeChatMessage(*it, m)) return false;
  out = std::move(m);
  return true;
}

bool decodeRow(const json& j, HereRow& out) {
  if (!j.is_object()) return false;
  if (!str(j, "id", out.id) || !str(j, "who", out.who)) return false;
  // Turned back into text because decodeHereAt takes text. A row is thus strict about id and who
  // but lenient about the rest: a number under "agent" leaves that field empty and the row still
  // decodes.
  out.here = decodeHereAt(j.dump());
  return true;
}

// Turns the library's parse exception into an empty result, so bad text never throws out of the
// parse functions below.
std::optional<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Never fails: text that is not JSON, or not an object, gives an empty record. {"agent": 5, "at":
// "a.md"} gives at "a.md" and an empty agent.
HereAt decodeHereAt(std::string_view text) {
  HereAt h;
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception&) {
    return h;
  }
  if (!j.is_object()) return h;
  // These two hide the strict readers of the same names above: a wrong type is skipped here
  // instead of failing the record.
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto num = [&](const char* k, double& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_number()) out = it->get<double>();
  };
  str("agent", h.agent);
  str("chat", h.chat);
  str("at", h.at);
  // Only points are passed on to other viewers, and only their own fields: anything else leaves no selection.
  if (!list(j, "sel", h.sel, &decodePoint)) h.sel.clear();
  auto hover = j.find("hover");
  if (hover != j.end() && hover->is_string()) h.hover = hover->get<std::string>();
  num("fx", h.fx);
  num("fy", h.fy);
  str("doing", h.doing);
  return h;
}

// Adds to an object the caller made, so rowJSON can put id and who in front of the same fields.
void addHereFields(nlohmann::ordered_json& out, const HereAt& h) {
  if (!h.agent.empty()) out["agent"] = h.agent;
  if (!h.chat.empty()) out["chat"] = h.chat;
  if (!h.at.empty()) out["at"] = h.at;
  if (!h.sel.empty()) {
    ojson sel = ojson::array();
    for (const auto& p : h.sel) sel.push_back(pointJSON(p));
    out["sel"] = std::move(sel);
  }
  // Tests for presence, not emptiness: a hover of "" is written, since it means something other
  // than no hover.
  if (h.hover) out["hover"] = *h.hover;
  // Zero is also the default when reading, so leaving it out loses nothing.
  if (h.fx != 0) out["fx"] = h.fx;
  if (h.fy != 0) out["fy"] = h.fy;
  if (!h.doing.empty()) out["doing"] = h.doing;
}

nlohmann::ordered_json hereJSON(const HereAt& h) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  addHereFields(out, h);
  return out;
}

// The id is written even when empty, unlike who.
nlohmann::ordered_json rowJSON(const HereRow& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = row.id;
  if (!row.who.empty()) out["who"] = row.who;
  addHereFields(out, row.here);
  return out;
}

nlohmann::ordered_json rowsJSON(const std::vector<HereRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(rowJSON(r));
  return out;
}

// Shared by pointJSON, where the fields form an object of their own, and chatMessageJSON, where
// they sit among the message's fields.
void addPointFields(ojson& out, const Point& p) {
  if (!p.at.empty()) out["at"] = p.at;
  if (!p.quote.empty()) out["quote"] = p.quote;
  if (!p.before.empty()) out["before"] = p.before;
  if (!p.after.empty()) out["after"] = p.after;
  if (!p.branch.empty()) out["branch"] = p.branch;
}

ojson pointJSON(const Point& p) {
  ojson out = ojson::object();
  addPointFields(out, p);
  return out;
}

// id, author, text and ts are written whatever they hold; the rest only when not empty.
ojson chatMessageJSON(const ChatMessage& m) {
  ojson out = ojson::object();
  out["id"] = m.id;
  out["author"] = m.author;
  if (!m.agent.empty()) out["agent"] = m.agent;
  if (!m.role.empty()) out["role"] = m.role;
  out["text"] = m.text;
  out["ts"] = m.ts;
  if (!m.letter.empty()) out["letter"] = m.letter;
  if (!m.more.empty()) {
    ojson more = ojson::array();
    for (const auto& p : m.more) more.push_back(pointJSON(p));
    out["more"] = std::move(more);
  }
  if (!m.to.empty()) out["to"] = m.to;
  // The point's keys go straight into the message object, so no message field may take the name of
  // a point field. decodeChatMessage reads them back from that same object.
  addPointFields(out, m.point);
  return out;
}

// id, state and created are written even when empty or zero. The flags appear only when true, as a
// missing one reads back as false.
ojson chatMetaJSON(const ChatMeta& m) {
  ojson out = ojson::object();
  out["id"] = m.id;
  out["state"] = m.state;
  if (!m.author.empty()) out["author"] = m.author;
  if (!m.name.empty()) out["name"] = m.name;
  out["created"] = m.created;
  if (m.updated != 0) out["updated"] = m.updated;
  if (m.when != 0) out["when"] = m.when;
  if (m.span != 0) out["span"] = m.span;
  if (!m.place.empty()) out["place"] = m.place;
  if (!m.at.empty()) out["at"] = m.at;
  if (!m.mailbox.empty()) out["mailbox"] = m.mailbox;
  if (!m.of.empty()) out["of"] = m.of;
  if (!m.members.empty()) out["members"] = m.members;
  if (!m.agents.empty()) out["agents"] = m.agents;
  if (m.everyone) out["everyone"] = true;
  if (!m.pins.empty()) {
    ojson pins = ojson::array();
    for (const auto& p : m.pins) pins.push_back(chatMessageJSON(p));
    out["pins"] = std::move(pins);
  }
  if (m.last) out["last"] = chatMessageJSON(*m.last);
  if (m.yours) out["yours"] = true;
  if (!m.work.empty()) out["work"] = rowsJSON(m.work);
  if (m.draft) out["draft"] = chatMessageJSON(*m.draft);
  return out;
}

// Stops at the first field of a wrong type; the fields read before it stay filled in out, so out
// is not to be used after false.
bool decodePoint(const json& j, Point& out) {
  if (!j.is_object()) return false;
  return str(j, "at", out.at) && str(j, "quote", out.quote) && str(j, "before", out.before) &&
         str(j, "after", out.after) && str(j, "branch", out.branch);
}

// The last step hands the whole message object to decodePoint, because the message's own point has
// no object of its own.
bool decodeChatMessage(const json& j, ChatMessage& out) {
  if (!j.is_object()) return false;
  return str(j, "id", out.id) && str(j, "author", out.author) && str(j, "agent", out.agent) &&
         str(j, "role", out.role) && str(j, "text", out.text) && num(j, "ts", out.ts) && str(j, "letter", out.letter) &&
         list(j, "more", out.more, &decodePoint) && texts(j, "to", out.to) && decodePoint(j, out.point);
}

// One bad pin, last message or draft fails the whole chat. Keys not named here are ignored, so
// extra fields do no harm.
bool decodeChatMeta(const json& j, ChatMeta& out) {
  if (!j.is_object()) return false;
  return str(j, "id", out.id) && str(j, "state", out.state) && str(j, "author", out.author) &&
         str(j, "name", out.name) && num(j, "created", out.created) && num(j, "updated", out.updated) &&
         num(j, "when", out.when) && num(j, "span", out.span) && str(j, "place", out.place) && str(j, "at", out.at) &&
         str(j, "mailbox", out.mailbox) && str(j, "of", out.of) && texts(j, "members", out.members) &&
         texts(j, "agents", out.agents) && flag(j, "everyone", out.everyone) &&
         list(j, "pins", out.pins, &decodeChatMessage) && message(j, "last", out.last) && flag(j, "yours", out.yours) &&
         list(j, "work", out.work, &decodeRow) && message(j, "draft", out.draft);
}

std::optional<ChatMessage> parseChatMessage(std::string_view text) {
  auto j = parseJSON(text);
  ChatMessage m;
  // The order matters: j is looked into only after it is known to hold a value.
  if (!j || !decodeChatMessage(*j, m)) return std::nullopt;
  return m;
}

std::optional<ChatMeta> parseChatMeta(std::string_view text) {
  auto j = parseJSON(text);
  ChatMeta m;
  if (!j || !decodeChatMeta(*j, m)) return std::nullopt;
  return m;
}

// The seconds are widened before the multiplication, so a platform with a narrower time type
// doesn't overflow. 1 second and 500 nanoseconds give 1000000500.
std::pair<int64_t, int64_t> stampFrom(const struct stat& info) {
  return {int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, int64_t(info.st_size)};
}

std::string stampText(const struct stat& info) { return stampOf(info).text(); }

// A time of 1000000000 and a size of 255 give "3b9aca00-ff". Two numbers of at most 16 digits, the
// dash and the end mark need 34 characters, within the 40. The casts print a time before 1970 as a
// large unsigned number.
std::string Stamp::text() const {
  char buf[40];
  snprintf(buf, sizeof buf, "%" PRIx64 "-%" PRIx64, uint64_t(mtime), uint64_t(size));
  return buf;
}

Stamp stampOf(const struct stat& info) {
  auto [mtime, size] = stampFrom(info);
  return Stamp{mtime, size};
}

}  // namespace torvane
