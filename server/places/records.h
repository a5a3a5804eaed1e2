#pragma once
// The plain records the layers pass each other, with their JSON codecs: who is where in a place, chats and
// their messages, and file stamps.
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvane {

// A place in text: every field is left out of JSON when empty.
struct Point {
  std::string at;      // a path in the place, a node address after the file
  std::string quote;   // the words pointed at
  std::string before;  // the words around them, to find the place again
  std::string after;
  std::string branch;  // the branch it was said on
  bool operator==(const Point&) const = default;
};

struct HereAt {
  std::string agent;                 // the agent's name when the session is an agent's seat
  std::string chat;                  // the chat the agent works for
  std::string at;                    // where in the place the session is
  std::vector<Point> sel;            // the selected points
  std::optional<std::string> hover;  // absent: no pointer over the page; "" is a pointer over nothing named
  double fx = 0, fy = 0;
  std::string doing;
};

struct HereRow {
  std::string id;  // shortHash of the session, 6 bytes
  std::string who;
  HereAt here;
};

// A record from JSON; what does not decode is left empty (a sel that is not a list of points among it).
HereAt decodeHereAt(std::string_view text);
// The record's fields, each left out when empty, in their declared order.
void addHereFields(nlohmann::ordered_json& out, const HereAt& h);
nlohmann::ordered_json hereJSON(const HereAt& h);
nlohmann::ordered_json rowJSON(const HereRow& row);
nlohmann::ordered_json rowsJSON(const std::vector<HereRow>& rows);

struct ChatMessage {
  std::string id;
  std::string author;  // an account name or an e-mail address
  std::string agent;   // the agent that spoke; "" for a person
  std::string role;    // "user" for a person's words
  std::string text;
  int64_t ts = 0;      // ms since 1970
  std::string letter;  // the Message-Id of the letter it came in or went out as
  std::vector<Point> more;
  std::vector<std::string> to;  // names, e-mail addresses, "*" for everyone
  Point point;                  // the message's own point, kept at the top level
};

struct ChatMeta {
  std::string id;  // never stored: the folder's name
  std::string state;
  std::string author;
  std::string name;
  int64_t created = 0;
  int64_t updated = 0;
  int64_t when = 0;  // put off until then
  int64_t span = 0;
  std::string place;  // in lists: the address of the place holding the chat
  std::string at;
  std::string mailbox;
  std::string of;  // the chat this one answers apart
  std::vector<std::string> members;
  std::vector<std::string> agents;
  bool everyone = false;
  std::vector<ChatMessage> pins;
  std::optional<ChatMessage> last;
  bool yours = false;
  std::vector<HereRow> work;
  std::optional<ChatMessage> draft;
};

// The records as JSON, fields in their declared order, the optional ones left out
// when empty.
void addPointFields(nlohmann::ordered_json& out, const Point& p);
nlohmann::ordered_json pointJSON(const Point& p);
nlohmann::ordered_json chatMessageJSON(const ChatMessage& m);
nlohmann::ordered_json chatMetaJSON(const ChatMeta& m);

// Decoding: a missing or null field stays empty; a field of the wrong type, or a value
// that is not an object, does not decode (false, or none).
bool decodePoint(const nlohmann::json& j, Point& out);
bool decodeChatMessage(const nlohmann::json& j, ChatMessage& out);
bool decodeChatMeta(const nlohmann::json& j, ChatMeta& out);
std::optional<ChatMessage> parseChatMessage(std::string_view text);
std::optional<ChatMeta> parseChatMeta(std::string_view text);

// A file's change stamp: modification time in nanoseconds since 1970 and size in bytes.
struct Stamp {
  int64_t mtime = 0;
  int64_t size = 0;
  bool operator==(const Stamp&) const = default;
  // "%x-%x": a row's id and, quoted, a file's ETag.
  std::string text() const;
};
Stamp stampOf(const struct stat& info);
using Stamps = std::map<std::string, Stamp>;
// A file's stamp: modification time in nanoseconds since the Unix epoch, and size in bytes.
std::pair<int64_t, int64_t> stampFrom(const struct stat& info);
// The two in lower-case hex joined by "-": a row's id and a file's stamp tag.
std::string stampText(const struct stat& info);

}  // namespace torvane
