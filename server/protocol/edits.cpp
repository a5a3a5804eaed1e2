#include "protocol/edits.h"

#include <cerrno>
#include <ctime>
#include <functional>

#include "base/http/content.h"
#include "base/text/hashes.h"
#include "base/text/ids.h"
#include "base/text/utf8.h"
#include "live/events.h"
#include "live/seats.h"
#include "places/disk_store.h"
#include "places/place_gate.h"
#include "places/records.h"
#include "places/refusals.h"
#include "protocol/address.h"
#include "protocol/files.h"
#include "protocol/folders.h"
#include "protocol/names.h"
#include "protocol/node_paths.h"
#include "protocol/node_reads.h"
#include "protocol/svg_moves.h"
#include "protocol/tree_tools.h"

namespace torvane {

namespace {

// A write the file system refused for its name or path, too long for it to hold, is a bad path; one whose path
// leads out of the folder (a link out, an absolute link) or round a loop of links is refused as a read of it is;
// any other failure is the server's.
void refuseWrite(ResponseWriter& w, const Error& err, std::string_view words) {
  if (!err.refusal() && err.sysErr() == ENAMETOOLONG) return httpError(w, "bad path", 400);
  if (!err.refusal() && (err.code() == ErrorCode::escapes || err.sysErr() == ELOOP))
    return refuse(w, Error(noSuchPath));
  refuseOr(w, err, 500, words);
}

// A name that is not UTF-8 could be written, but no name a listing shows would reach it as text.
bool unwritableName(const std::string& path) { return !validUTF8(path); }

// The request's own body as a reader; an empty one when it has none.
BodyReader& bodyOf(Request& r) {
  if (!r.body) r.body = std::make_shared<StringBody>("");
  return *r.body;
}

// PUT with a trailing slash: a new place, a copy of one, or a folder.
void putFolder(ResponseWriter& w, Request& r, Store& store, const std::string& path) {
  auto body = smallBody(w, r);
  if (!body) return refuseOr(w, body.error(), 500, "could not keep");
  std::string at = path;
  Err err;
  if (path.find('/') == std::string::npos && isID(*body)) {
    err = store.makePlace(path, *body);
  } else if (!body->empty()) {
    auto* copier = dynamic_cast<Copier*>(&store);
    if (!copier || path.find_first_of("/@") != std::string::npos) return refuse(w, Error(noSuchPath));
    err = copier->copyFrom(path, *body);
  } else {
    if (unwritableName(path)) return httpError(w, "bad path", 400);
    if (r.header.get("If-None-Match") == "*") at = landsAt(store, "", path);
    err = store.mkdir(at);
  }
  if (err) return refuseWrite(w, *err, "could not keep");
  answerRow(w, r, store, at);
}

// The If-Match list names the file: "*" does, and so does either tag the file is served with, its stamp or its
// blob id (read only when the stamp does not match).
bool matchesFile(std::string_view list, const OpenFile& f, Store& store, const std::string& path) {
  std::string stamp = "\"" + stampText(f.info) + "\"", blob;
  for (;;) {
    while (!list.empty() && (list[0] == ',' || list[0] == ' ' || list[0] == '\t')) list.remove_prefix(1);
    if (list.empty()) return false;
    if (list[0] == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    if (etagStrongMatch(tag, stamp)) return true;
    if (blob.empty()) {
      auto bytes = store.read(path);
      blob = bytes ? "\"" + blobID(*bytes) + "\"" : "-";
    }
    if (etagStrongMatch(tag, blob)) return true;
    list = rest;
  }
}

// HTTP's preconditions of a write, judged against the file there now: If-Match must name it (no file matches
// nothing); without If-Match, the file must not have changed after If-Unmodified-Since. A date that does not
// parse, or no file to date, leaves the write alone.
Err preconditions(const Request& r, Store& store, const std::string& path) {
  static const Refusal failed{412, "precondition failed"};
  std::string match = r.header.get("If-Match");
  std::string since = r.header.get("If-Unmodified-Since");
  if (match.empty() && since.empty()) return std::nullopt;
  auto f = store.open(path);
  if (!match.empty()) {
    if (!f || !matchesFile(match, *f, store, path)) return Error(failed);
    return std::nullopt;
  }
  std::tm tm{};
  const char* end = strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (f && end && *end == '\0' && f->info.st_mtim.tv_sec > timegm(&tm)) return Error(failed);
  return std::nullopt;
}

// The body is received into its temporary before the gate is taken, so a slow sender holds up neither the keeper
// nor a rename of the place. The gate is then held from the checks against the file there now until the answer is
// written; a check that fails leaves nothing behind.
Err keepAtGate(Request& r, Store& store, const std::string& path, const std::string& id, BodyReader& body,
               PlaceLock& lock, const std::function<Err()>& checks) {
  std::unique_ptr<Receipt> receipt;
  if (auto* receiver = dynamic_cast<Receiver*>(&store)) {
    Result<std::unique_ptr<Receipt>> got = [&] {
      // Only the temporary's making holds the gate, so a rename or delete of the place never meets it half made.
      auto making = lockPlace(id, true);
      return receiver->receiving(path);
    }();
    if (!got) return got.error();
    receipt = std::move(*got);
  }
  if (receipt) {
    if (auto err = receipt->take(body)) return err;
  }
  lock = lockPlace(id, true);
  if (auto err = preconditions(r, store, path)) return err;
  if (auto err = checks()) return err;
  return receipt ? receipt->keep() : store.put(path, body);
}

// PUT of a file. An agent's write must follow its own last read of the file.
Err putFile(ResponseWriter& w, Request& r, Store& store, const std::string& path, const std::string& id,
            PlaceLock& lock, bool* answered) {
  RoomLeft room = store.room();
  if (room.limited && room.left < 1) return Error(noRoom);
  BodyReader* body = &bodyOf(r);
  std::optional<CappedBody> bounded;
  std::optional<Keeping> keeping;
  if (room.limited) {
    bounded.emplace(*body, room.left, noRoom);
    keeping.emplace(*bounded, room);
    body = &*keeping;
  }
  std::string reader = readerOf(r, id, path);
  if (reader.empty()) return keepAtGate(r, store, path, id, *body, lock, [] { return Err(); });

  std::string bytes;
  char buf[65536];
  for (;;) {
    auto got = body->read(buf, sizeof buf);
    if (!got) {
      if (got.error().refusal()) return got.error();
      *answered = true;
      httpError(w, "could not keep", 500);
      return std::nullopt;
    }
    if (*got == 0) break;
    bytes.append(buf, *got);
  }
  StringBody whole(bytes);
  auto err = keepAtGate(r, store, path, id, whole, lock, [&]() -> Err {
    if (auto base = readBase(reader)) {
      if (auto now = store.read(path); now && blobID(*now) != *base)
        return Error(Refusal{409, path + " changed since you read it: read it again"});
    }
    return std::nullopt;
  });
  if (err) return err;
  readAt(reader, blobID(bytes));
  return std::nullopt;
}

}  // namespace

void treeEdit(ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder,
              const std::string& id) {
  if (r.method == "PUT" && folder) return putFolder(w, r, store, path);
  if (path.empty() || (r.method == "PUT" && unwritableName(path))) return httpError(w, "bad path", 400);

  auto node = nodePathAt(store, path);
  if (node.nodePath && node.split.ok) {
    if (r.method == "MOVE" && extOf(node.split.file) == "svg") {
      NodeAt at = nodeAt(store, path);
      return moveThing(w, r, store, id, at.file, at.steps, at.nodes, at.bytes);
    }
    return httpError(w, "a node changes when its file does", 405);
  }

  // A PUT takes the gate once its body is in, a MOVE once it has its destination: a slow sender holds nobody up.
  PlaceLock lock;
  if (r.method != "PUT" && r.method != "MOVE") lock = lockPlace(id, true);

  std::string at = path;
  if (r.method == "PUT") {
    bool answered = false;
    auto err = putFile(w, r, store, path, id, lock, &answered);
    if (answered) return;
    if (err) return refuseWrite(w, *err, "could not keep");
  } else if (r.method == "MOVE") {
    auto body = smallBody(w, r);
    auto [dest, ok] = cleanTreePath(body ? *body : std::string());
    if (!body || !ok || dest.empty() || systemPath(dest) || dest == path || dest.rfind(path + "/", 0) == 0)
      return httpError(w, "bad destination", 400);
    if (unwritableName(dest)) return httpError(w, "bad path", 400);
    lock = lockPlace(id, true);
    at = landsAt(store, path, dest);
    if (store.move(path, at)) return httpError(w, "could not move", 409);
    nlohmann::json moved;
    moved["from"] = path;
    moved["to"] = at;
    emit(id, "moved", moved);
    gestured(id, path);
  } else if (r.method == "DELETE") {
    if (auto err = store.remove(path)) return refuseWrite(w, *err, "could not delete");
  } else {
    return refuse(w, Error(notAllowed));
  }
  std::string agent = r.header.get("Agent");
  if (!agent.empty()) agentWent(id, agent, at);
  else gestured(id, at);
  answerRow(w, r, store, at);
}

}  // namespace torvane
