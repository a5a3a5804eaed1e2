#pragma once
// File serving and history: the bytes of a file in a place as it is now, at a commit or at git's HEAD, with the
// tags and caching that tell versions apart; and the history of a path read from git.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"

namespace torvane {

class Store;
class DiskStore;

// One file a commit changed.
struct Change {
  std::string file;            // the path, unquoted
  bool isNew = false;          // "new": added
  bool gone = false;           // deleted
  std::optional<int64_t> add;  // lines added; none when git counts no lines (a file it does not diff as text)
  std::optional<int64_t> del;  // lines removed
};

// One commit of a history.
struct Commit {
  std::string hash;  // 40 hex digits
  std::string date;  // committer date, strict ISO 8601
  std::string author;
  std::string email;
  std::string decoration;  // git's ref names of the commit, as git prints them
  std::string subject;
  std::string body;   // trimmed
  bool away = false;  // on one side only of HEAD and the upstream
  std::vector<Change> files;
};

// The records on the wire, fields in their fixed order: "new", "gone" and "away" left out when false, "add" and
// "del" null when none.
nlohmann::ordered_json changeJSON(const Change& c);
nlohmann::ordered_json commitJSON(const Commit& c);

// The changes of one commit in git log's --raw and --numstat lines: one per raw line, in their order, with the
// numstat counts of the same printed path.
std::vector<Change> changesIn(std::string_view text);

// The history of a path ("" or "." for the whole place) in the store's folder: at most 200 commits, newest first,
// each with every file it changed, a move shown as a deletion and an addition. JSON of a list of commits; "[]"
// when git fails.
std::string gitLog(const std::string& path, const DiskStore& store);

// Content-Encoding "identity", ETag the blob tag (the blob id in quotes), and the bytes as content named name.
void serveBlob(ResponseWriter& w, Request& r, std::string_view name, std::string_view bytes);

// Serves a file of the tree at path (a folder's index.html when folder is set or the path is the root): on the
// browser road (no JSON wanted) straight from the disk with the stamp tag; otherwise read whole, at a version
// when the path carries one (PATH@head, PATH@COMMIT, PATH@log, PATH@STAMP), with the blob tag, or with the REF
// as tag and a year's immutable caching for a commit or the present stamp. Nothing there: the place's own
// 404.html (not for JSON), else 404 "404 page not found".
void treeFile(ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder);

// The store's read of the path; for PATH@log that names no file, the history of PATH when the store is a folder's.
Result<std::string> readOrHistory(Store& store, const std::string& path);

}  // namespace torvane
