#pragma once
// The one interface through which everything reads and writes the files of a place, an account space or a past
// version: paths are relative to the store's root, "/"-separated, never absolute and never with "." or ".."
// steps ("" is the root). The records a listing and a place's description are sent as live here too.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/unique_fd.h"
#include "base/http/request.h"
#include "base/result.h"
#include "places/records.h"
#include "places/room.h"

namespace torvane {

// One entry of a listing: a file, a folder, a place, a branch or a document node.
struct Row {
  std::string name;                 // always written
  std::string key;                  // a branch's or place's address; a shared account's name
  std::string owner;                // the account owning a place row
  bool dir = false;                 // always written
  int64_t size = 0;                 // always written; 0 for folders
  bool exec = false;                // any execute bit
  std::string link;                 // a symbolic link's target; never written
  std::string id;                   // a file's stamp, a blob's first 16 hex digits, a place's id
  std::string url;                  // where a place row opens
  std::string branch;               // a place row's head branch
  std::string head;                 // the commit a branch row's card was read at
  bool local = false;               // a branch only this machine has
  bool back = false;                // lives in the backstage ("backstage")
  std::string role;                 // the caller's role at a place row
  std::string live;                 // a place row's first custom domain
  std::string disk;                 // the local folder of a row on the machine
  std::vector<Row> cover;           // the card ("cover")
  std::shared_ptr<const Row> view;  // the row of the view that shows this entry
  std::optional<int64_t> members;   // members of a place row
  nlohmann::ordered_json goes;      // what goes with a place row (goesWith); null when absent
  std::vector<HereRow> here;        // who is at the entry now
  std::vector<Row> branches;        // branch rows with their cards
  int64_t offset = 0;               // a node row's offset
  std::string text;                 // a node row's text
  std::vector<Row> kids;            // a node row's children
};

// The signed-in person, in a self at "me".
struct Personal {
  std::string username, name, email, place;
  int64_t used = 0, limit = 0;  // "storage", always written
};

// What a place, branch, local folder or account says of itself. Every key is left out when empty.
struct Self {
  std::string key;  // owner/name@branch, a local folder's address, or the account name
  std::string owner;
  std::string name;  // without the branch
  bool account = false;
  std::string disk;  // the local folder (machine side)
  std::string id;
  std::string role;  // the caller's role word
  std::string branch;
  std::vector<Row> branches;
  std::string upstream;  // the remote URL a local folder tracks
  std::optional<int64_t> members;
  std::vector<std::string> shared;  // accounts sharing places with the owner
  std::string mail;
  std::optional<Personal> me;
  std::vector<HereRow> here;
};

// The records on the wire, fields in their fixed order.
nlohmann::ordered_json rowJSON(const Row& r);
nlohmann::ordered_json rowsJSON(const std::vector<Row>& rows);
nlohmann::ordered_json personalJSON(const Personal& p);
nlohmann::ordered_json selfJSON(const Self& s);

// And back, for records kept on disk or answered by the service: what does not fit its field is left empty.
Row rowFrom(const nlohmann::json& j);
Self selfFrom(const nlohmann::json& j);
inline void from_json(const nlohmann::json& j, Row& r) { r = rowFrom(j); }
inline void from_json(const nlohmann::json& j, Self& s) { s = selfFrom(j); }

// A self whose keys stand at the top level, followed by "rows" (always written, [] when empty).
template <class R>
struct Contents {
  Self self;
  std::vector<R> rows;
};
template <class R>
void from_json(const nlohmann::json& j, Contents<R>& c) {
  c.self = selfFrom(j);
  c.rows.clear();
  if (j.is_object() && j.contains("rows") && j["rows"].is_array()) c.rows = j["rows"].template get<std::vector<R>>();
}
nlohmann::ordered_json contentsJSON(const Self& self, nlohmann::ordered_json rows);
// rows of Row, of an encoded value, or of any record given with its encoder.
template <class R, class Encode>
nlohmann::ordered_json contentsJSON(const Contents<R>& c, Encode encode) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : c.rows) rows.push_back(encode(r));
  return contentsJSON(c.self, std::move(rows));
}
inline nlohmann::ordered_json contentsJSON(const Contents<Row>& c) { return contentsJSON(c.self, rowsJSON(c.rows)); }
inline nlohmann::ordered_json contentsJSON(const Contents<nlohmann::ordered_json>& c) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : c.rows) rows.push_back(r);
  return contentsJSON(c.self, std::move(rows));
}

// A regular file opened for reading; the caller owns it and it closes itself.
struct OpenFile {
  UniqueFd fd;
  struct stat info {};

  int64_t size() const { return int64_t(info.st_size); }
  // Modification time in nanoseconds since the Unix epoch.
  int64_t modNanos() const { return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec; }
  // Reads from the current position; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Reads at an offset without moving the position.
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
  // lseek: the new position.
  Result<int64_t> seek(int64_t offset, int whence);
};

class Store;

// The store that really holds a path, and the path inside it.
struct Inner {
  std::shared_ptr<Store> store;
  std::string rest;
  bool ok = false;
};

// A place's files. The operations in their fixed order; `delete` is remove here.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the file or the whole folder; nothing there is 404 "no such path".
  virtual Err remove(const std::string& path) = 0;
  // git -C ROOT ARGS...: its standard output; a failed run is an error.
  virtual Result<std::string> git(const std::vector<std::string>& args) = 0;
  virtual Inner inner(const std::string& path) = 0;
  // A regular file is there.
  virtual bool isFile(const std::string& path) = 0;
  // The rows of the folder. No folder there (or one the store does not hold) is not found; any other error is a
  // folder that could not be read.
  virtual Result<std::vector<Row>> list(const std::string& path) = 0;
  virtual Err makePlace(const std::string& name, const std::string& id) = 0;
  // The folder and its missing parents.
  virtual Err mkdir(const std::string& path) = 0;
  // Renames inside one store.
  virtual Err move(const std::string& from, const std::string& to) = 0;
  // A regular file for reading. Folders and missing files are not found (404 "no such path"); any other error is a
  // file that is there but could not be opened.
  virtual Result<OpenFile> open(const std::string& path) = 0;
  // Replaces the file with everything read from r, atomically, making missing parent folders.
  virtual Err put(const std::string& path, BodyReader& r) = 0;
  // The whole content; not found when nothing is there, any other error when what is there could not be read.
  virtual Result<std::string> read(const std::string& path) = 0;
  // The owner's storage room; unlimited (the zero value) when the store has no owner.
  virtual RoomLeft room() = 0;
  virtual Self self() = 0;
  // The branch the store serves, as its self says; a kind that can tell it without the rest of self says it so.
  virtual std::string branch() { return self().branch; }
};

// The base that refuses: no file is there, nothing is read, the room is unlimited, and every write and git answer
// 404 "no such path". Every kind still says its own inner, list and self.
class Shut : public Store {
 public:
  Err remove(const std::string& path) override;
  Result<std::string> git(const std::vector<std::string>& args) override;
  bool isFile(const std::string& path) override;
  Err makePlace(const std::string& name, const std::string& id) override;
  Err mkdir(const std::string& path) override;
  Err move(const std::string& from, const std::string& to) override;
  Result<OpenFile> open(const std::string& path) override;
  Err put(const std::string& path, BodyReader& r) override;
  Result<std::string> read(const std::string& path) override;
  RoomLeft room() override;
};

// Asked by type test of an account root's store on DELETE: the account goes, given the typed name and mailed code.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Err askDeleteAccount(const std::string& typed, const std::string& code) = 0;
};

// Asked by type test for a read of a file at a commit (PATH@COMMIT): its bytes streamed from git as they are sent,
// never held whole; none when the store has no such version of the path.
class ContentSource;
class PastFiles {
 public:
  virtual ~PastFiles() = default;
  virtual std::unique_ptr<ContentSource> pastFile(const std::string& path) = 0;
};

// A file on its way in: its bytes go to a temporary beside it, and only keep puts it in place. A receipt dropped
// before it is kept leaves nothing behind.
class Receipt {
 public:
  virtual ~Receipt() = default;
  // Everything read from r, into the temporary.
  virtual Err take(BodyReader& r) = 0;
  // Puts the file in place as put would, when its folder is still the one the path lands in; 409 when it is not.
  virtual Err keep() = 0;
};

// Asked by type test for a PUT of a file: a store that receives the body apart from the write, so that a slow
// sender holds up nobody while it sends. No receipt for a path the store takes only through put.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual Result<std::unique_ptr<Receipt>> receiving(const std::string& path) = 0;
};

// Asked by type test for a PUT of a folder whose body is an address: a new place copied from that place.
class Copier {
 public:
  virtual ~Copier() = default;
  virtual Err copyFrom(const std::string& name, const std::string& from) = 0;
};

}  // namespace torvane
