/*
 * Turns rows, a place's description of itself and its listing into JSON and back, makes the system
 * calls of an open file, and gives Shut its refusing answers. The writers leave out most empty or
 * false fields, and the readers give a missing field that same empty value, so a field added or
 * renamed on one side must change on the other too. Readers take a value of the wrong type as
 * missing and don't fail on it. A store built on Shut overrides what it offers and refuses the
 * rest.
 */
#include "places/store.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/http/request.h"
#include "base/text/utf8.h"
#include "places/refusals.h"

namespace torvane {

namespace {

// Every field but the kids, which come last.
nlohmann::ordered_json rowFields(const Row& r) {
  // The ordered kind keeps keys as they were added, so the order of the lines below is the order
  // in the output.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = r.name;
  // A name that is not UTF-8 goes out with U+FFFD for its odd bytes, which reaches nothing; its bytes escaped
  // for a URL do.
  if (!validUTF8(r.name)) o["href"] = escapePathText(r.name);
  if (!r.key.empty()) o["key"] = r.key;
  if (!r.owner.empty()) o["owner"] = r.owner;
  // Written even when false, as is a size of 0: every row carries name, dir and size, and the
  // other fields may be missing.
  o["dir"] = r.dir;
  o["size"] = r.size;
  if (r.exec) o["exec"] = true;
  if (!r.id.empty()) o["id"] = r.id;
  if (!r.url.empty()) o["url"] = r.url;
  if (!r.branch.empty()) o["branch"] = r.branch;
  if (!r.head.empty()) o["head"] = r.head;
  if (r.local) o["local"] = true;
  if (r.back) o["backstage"] = true;
  if (!r.role.empty()) o["role"] = r.role;
  if (!r.live.empty()) o["live"] = r.live;
  if (!r.disk.empty()) o["disk"] = r.disk;
  // Covers, views and branches go back through rowJSON and so do recurse; the kids alone are
  // written by its loop.
  if (!r.cover.empty()) o["cover"] = rowsJSON(r.cover);
  if (r.view) o["view"] = rowJSON(*r.view);
  // The count is optional: 0 is written, and a row without a count has no key.
  if (r.members) o["members"] = *r.members;
  if (!r.goes.is_null()) o["goes"] = r.goes;
  if (!r.here.empty()) o["here"] = rowsJSON(r.here);
  if (!r.branches.empty()) o["branches"] = rowsJSON(r.branches);
  if (r.offset != 0) o["offset"] = r.offset;
  if (!r.text.empty()) o["text"] = r.text;
  return o;
}

}  // namespace

nlohmann::ordered_json rowJSON(const Row& r) {
  // A document node's rows nest as deep as its tree: they are written without recursion, each row's kids array
  // filled whole before any of its members is taken up, so the members stay where they are.
  nlohmann::ordered_json top = rowFields(r);
  std::vector<std::pair<const Row*, nlohmann::ordered_json*>> todo;
  if (!r.kids.empty()) todo.emplace_back(&r, &top);
  while (!todo.empty()) {
    // Copies the pair, because pop_back destroys the entry it came from.
    auto [row, out] = todo.back();
    todo.pop_back();
    // The reference holds while this row is handled, as nothing more is added to the object that
    // owns the array.
    nlohmann::ordered_json& kids = (*out)["kids"] = nlohmann::ordered_json::array();
    for (const auto& kid : row->kids) kids.push_back(rowFields(kid));
    // Given A with kids B and D, and B with kid C, the first round writes B and D into A and
    // queues B; the next writes C into B. A row without kids is not queued and so gets no "kids"
    // key. The stack takes later rows first, which doesn't matter, since each array is already in
    // order.
    for (size_t i = 0; i < row->kids.size(); i++)
      if (!row->kids[i].kids.empty()) todo.emplace_back(&row->kids[i], &kids[i]);
  }
  return top;
}

nlohmann::ordered_json rowsJSON(const std::vector<Row>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(rowJSON(r));
  return out;
}

nlohmann::ordered_json personalJSON(const Personal& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!p.username.empty()) o["username"] = p.username;
  if (!p.name.empty()) o["name"] = p.name;
  if (!p.email.empty()) o["email"] = p.email;
  if (!p.place.empty()) o["place"] = p.place;
  // Written even when both numbers are 0, unlike the texts above, so a reader finds used and limit
  // in place.
  nlohmann::ordered_json storage = nlohmann::ordered_json::object();
  storage["used"] = p.used;
  storage["limit"] = p.limit;
  o["storage"] = std::move(storage);
  return o;
}

nlohmann::ordered_json selfJSON(const Self& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!s.key.empty()) o["key"] = s.key;
  if (!s.owner.empty()) o["owner"] = s.owner;
  if (!s.name.empty()) o["name"] = s.name;
  if (s.account) o["account"] = true;
  if (!s.disk.empty()) o["disk"] = s.disk;
  if (!s.id.empty()) o["id"] = s.id;
  if (!s.role.empty()) o["role"] = s.role;
  if (!s.branch.empty()) o["branch"] = s.branch;
  if (!s.branches.empty()) o["branches"] = rowsJSON(s.branches);
  if (!s.upstream.empty()) o["upstream"] = s.upstream;
  if (s.members) o["members"] = *s.members;
  if (!s.shared.empty()) o["shared"] = s.shared;
  if (!s.mail.empty()) o["mail"] = s.mail;
  // Personal details appear when the Self carries them, and are not filled in here.
  if (s.me) o["me"] = personalJSON(*s.me);
  if (!s.here.empty()) o["here"] = rowsJSON(s.here);
  return o;
}

nlohmann::ordered_json contentsJSON(const Self& self, nlohmann::ordered_json rows) {
  nlohmann::ordered_json o = selfJSON(self);
  // The listing shares one object with the place's own fields. Rows that are not an array, null
  // for one, become an empty array, so "rows" is there in any case.
  o["rows"] = rows.is_array() ? std::move(rows) : nlohmann::ordered_json::array();
  return o;
}

namespace {

// A missing key, a null and a number all give "", so the caller can't tell them apart.
std::string textAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool boolAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Empty rather than 0 when there is no whole number, so that a member count can stay unset. A
// value such as 3.0 is a float in JSON terms and doesn't count.
std::optional<int64_t> intAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::vector<Row> rowsAt(const nlohmann::json& j, const char* key) {
  std::vector<Row> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  // An element that is not an object becomes an empty Row and keeps its position; hereAt below
  // drops such elements.
  for (const auto& e : *it) out.push_back(rowFrom(e));
  return out;
}

std::vector<HereRow> hereAt(const nlohmann::json& j) {
  std::vector<HereRow> out;
  auto it = j.find("here");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    HereRow h;
    h.id = textAt(e, "id");
    h.who = textAt(e, "who");
    // decodeHereAt takes text, so the element is written out again; it gets the whole object, id
    // and who included.
    h.here = decodeHereAt(e.dump());
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

Row rowFrom(const nlohmann::json& j) {
  Row r;
  if (!j.is_object()) return r;
  // Read before href, which may replace it: a name with the byte 0xFF arrives here as U+FFFD and
  // in href as %FF.
  r.name = textAt(j, "name");
  // The name's own bytes, where the text could not carry them.
  if (auto href = unescapePath(textAt(j, "href")); href && !href->empty()) r.name = std::move(*href);
  r.key = textAt(j, "key");
  r.owner = textAt(j, "owner");
  r.dir = boolAt(j, "dir");
  // Size and offset fall back to 0, while members further down keeps the difference between none
  // and 0.
  r.size = intAt(j, "size").value_or(0);
  r.exec = boolAt(j, "exec");
  r.id = textAt(j, "id");
  r.url = textAt(j, "url");
  r.branch = textAt(j, "branch");
  r.head = textAt(j, "head");
  r.local = boolAt(j, "local");
  r.back = boolAt(j, "backstage");
  r.role = textAt(j, "role");
  r.live = textAt(j, "live");
  r.disk = textAt(j, "disk");
  r.cover = rowsAt(j, "cover");
  // The view is a row of its own, read by the same function; anything but an object leaves the
  // pointer null.
  if (auto v = j.find("view"); v != j.end() && v->is_object()) r.view = std::make_shared<const Row>(rowFrom(*v));
  r.members = intAt(j, "members");
  if (auto g = j.find("goes"); g != j.end() && g->is_object()) {
    // Its keys in their fixed order, which a decoded map has lost.
    r.goes = nlohmann::ordered_json::object();
    // Keys other than these three are dropped, and one that is missing is not added.
    for (const char* key : {"sites", "chats", "members"})
      if (auto v = g->find(key); v != g->end()) r.goes[key] = nlohmann::ordered_json::parse(v->dump());
  }
  r.here = hereAt(j);
  r.branches = rowsAt(j, "branches");
  r.offset = intAt(j, "offset").value_or(0);
  r.text = textAt(j, "text");
  r.kids = rowsAt(j, "kids");
  return r;
}

// Reads what selfJSON writes. A listing's "rows" lie in the same object and are ignored here, so
// whoever wants them reads them separately.
Self selfFrom(const nlohmann::json& j) {
  Self s;
  if (!j.is_object()) return s;
  s.key = textAt(j, "key");
  s.owner = textAt(j, "owner");
  s.name = textAt(j, "name");
  s.account = boolAt(j, "account");
  s.disk = textAt(j, "disk");
  s.id = textAt(j, "id");
  s.role = textAt(j, "role");
  s.branch = textAt(j, "branch");
  s.branches = rowsAt(j, "branches");
  s.upstream = textAt(j, "upstream");
  s.members = intAt(j, "members");
  // Elements that are not text are passed over: ["a", 3, "b"] gives "a" and "b".
  if (auto sh = j.find("shared"); sh != j.end() && sh->is_array())
    for (const auto& e : *sh)
      if (e.is_string()) s.shared.push_back(e.get<std::string>());
  s.mail = textAt(j, "mail");
  // Without an object under "me" the field stays unset, which differs from a Personal with empty
  // texts.
  if (auto me = j.find("me"); me != j.end() && me->is_object()) {
    Personal p;
    p.username = textAt(*me, "username");
    p.name = textAt(*me, "name");
    p.email = textAt(*me, "email");
    p.place = textAt(*me, "place");
    if (auto st = me->find("storage"); st != me->end() && st->is_object()) {
      p.used = intAt(*st, "used").value_or(0);
      p.limit = intAt(*st, "limit").value_or(0);
    }
    s.me = std::move(p);
  }
  s.here = hereAt(j);
  return s;
}

namespace {

// "OP: words" of a failed call on an open file.
Error sysFailure(const char* op, int e) {
  // Gives null for an error number the C library doesn't know; adding that to a string would be
  // undefined.
  const char* words = strerrordesc_np(e);
  return Error::fromErrno(e, std::string(op) + ": " + (words ? words : "failed"));
}

}  // namespace

// May return fewer bytes than asked for, and 0 at the end of the file, so a caller who needs n
// bytes has to loop.
Result<size_t> OpenFile::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return size_t(got);
    // A signal that arrives before any byte was read gives EINTR, which is no failure of the file:
    // the call is made again.
    if (errno != EINTR) return sysFailure("read", errno);
  }
}

Result<size_t> OpenFile::readAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    // Leaves the file's position alone, which lets the method be const and lets several readers
    // share one descriptor, each with its own offset.
    ssize_t got = ::pread(fd.get(), buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return sysFailure("read", errno);
  }
}

// Moves the position that read goes on from and returns the new one, counted from the start of the
// file; readAt is not affected.
Result<int64_t> OpenFile::seek(int64_t offset, int whence) {
  off_t at = ::lseek(fd.get(), off_t(offset), whence);
  if (at < 0) return sysFailure("seek", errno);
  return int64_t(at);
}

// What a store doesn't override answers like a path that isn't there, so callers see a 404 and not
// a crash. RefStore overrides isFile, read, list, inner and self, so a put or remove at a past
// commit ends here.
Err Shut::remove(const std::string&) { return Error(noSuchPath); }
Result<std::string> Shut::git(const std::vector<std::string>&) { return Error(noSuchPath); }
// A plain bool can't carry a refusal, so the answer is that no file is there.
bool Shut::isFile(const std::string&) { return false; }
Err Shut::makePlace(const std::string&, const std::string&) { return Error(noSuchPath); }
Err Shut::mkdir(const std::string&) { return Error(noSuchPath); }
Err Shut::move(const std::string&, const std::string&) { return Error(noSuchPath); }
Result<OpenFile> Shut::open(const std::string&) { return Error(noSuchPath); }
Err Shut::put(const std::string&, BodyReader&) { return Error(noSuchPath); }
Result<std::string> Shut::read(const std::string&) { return Error(noSuchPath); }
// The default room has no limit, so fits is true for any size; here it is put that refuses, not
// the room.
RoomLeft Shut::room() { return RoomLeft{}; }

}  // namespace torvane
