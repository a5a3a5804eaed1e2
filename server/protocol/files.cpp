/*
 * Answers reads of a tree's files and turns git's history into JSON. treeFile walks through
 * candidates: the file opened from disk, a file at a commit, the whole bytes from readOrHistory,
 * the page domainPath finds, and last the tree's own 404.html. Where opening or reading a
 * candidate fails for another reason than its absence, the walk ends in a server error.
 * readOrHistory answers a missing path at version "log" with gitLog, which has changesIn read the
 * files of each commit.
 */
#include "protocol/files.h"

#include <openssl/evp.h>

#include <charconv>
#include <set>

#include "accounts/custom_domains.h"
#include "base/http/content.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/text/hashes.h"
#include "base/text/strings.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/past_place.h"
#include "places/refusals.h"
#include "places/store.h"
#include "protocol/rows.h"

namespace torvane {

namespace {

// The format of one commit: a record separator, seven fields split by NUL, a unit separator before its changes.
constexpr const char* kLogFormat = "--format=%x1e%H%x00%cI%x00%aN%x00%aE%x00%D%x00%s%x00%b%x1f";

// Digits only, so the "-" that git prints for a binary file gives none. With at most 18 digits the
// value stays below 10^18 and can't overflow.
std::optional<int64_t> count(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "" gives "index.html"; "docs" and "docs/" both give "docs/index.html".
std::string joinIndex(const std::string& path) {
  if (path.empty() || path.back() == '/') return path + "index.html";
  return path + "/index.html";
}

}  // namespace

nlohmann::ordered_json changeJSON(const Change& c) {
  nlohmann::ordered_json j;
  j["file"] = c.file;
  if (c.isNew) j["new"] = true;
  if (c.gone) j["gone"] = true;
  // Both counts are always present, null when unknown, while "new" and "gone" appear only when
  // true.
  j["add"] = c.add ? nlohmann::ordered_json(*c.add) : nlohmann::ordered_json(nullptr);
  j["del"] = c.del ? nlohmann::ordered_json(*c.del) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json commitJSON(const Commit& c) {
  nlohmann::ordered_json j;
  j["hash"] = c.hash;
  j["date"] = c.date;
  j["author"] = c.author;
  j["email"] = c.email;
  j["decoration"] = c.decoration;
  j["subject"] = c.subject;
  j["body"] = c.body;
  if (c.away) j["away"] = true;
  // Made as an array first, so a commit without changes carries [] and not null.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : c.files) files.push_back(changeJSON(f));
  j["files"] = std::move(files);
  return j;
}

// Reads two kinds of line. A raw line, starting with ":", makes a change; a numstat line fills in
// its counts. After a raw line ending in "M", a tab and "a.txt", the line "3", "1", "a.txt" split
// by tabs sets add 3 and del 1. Counts for a path with no raw line before them are dropped.
std::vector<Change> changesIn(std::string_view text) {
  std::vector<Change> out;
  std::vector<std::pair<std::string, size_t>> printed;  // the path as git printed it, and its change
  for (std::string_view line : splitOn(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == ':') {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string_view path = line.substr(tab + 1);
      std::vector<std::string_view> words;
      for (std::string_view w : splitOn(line.substr(0, tab), ' '))
        if (!w.empty()) words.push_back(w);
      if (path.empty() || words.empty()) continue;
      Change c;
      c.file = gitUnquote(std::string(path));
      // The last word before the tab is the status: A for added, D for deleted.
      c.isNew = words.back()[0] == 'A';
      c.gone = words.back()[0] == 'D';
      printed.emplace_back(std::string(path), out.size());
      out.push_back(std::move(c));
      continue;
    }
    auto parts = splitOn(line, '\t', 3);
    if (parts.size() < 3) continue;
    for (const auto& [p, at] : printed) {
      // Compared as printed, before unquoting, since git quotes a path the same way in both kinds
      // of line.
      if (p != parts[2]) continue;
      out[at].add = count(parts[0]);
      out[at].del = count(parts[1]);
      break;
    }
  }
  return out;
}

std::string gitLog(const std::string& path, const DiskStore& store) {
  const std::string& folder = store.root;
  // Without renames each change has a single path, which changesIn relies on to pair its lines.
  // With --full-diff a commit that touched the path lists all its files, not just that one.
  std::vector<std::string> args = {"log",      "--no-renames", "--full-diff", "--raw", "--numstat",
                                   kLogFormat, "-n",           "200",         "HEAD"};
  std::set<std::string> away;
  std::string up = upstreamRef(folder);
  // The upstream is added only when it resolves, as git log fails on an unknown revision.
  if (gitAt(folder, {"rev-parse", "--verify", "--quiet", up}).second) {
    args.push_back(up);
    // The three dots list commits that only one side has, marked "<" for HEAD's and ">" for the
    // upstream's. Both marks are cut off, so away holds unpushed and unmerged commits alike.
    auto sides = gitAt(folder, {"rev-list", "--left-right", "HEAD..." + up});
    if (sides.second)
      for (std::string_view line : splitOn(sides.first, '\n')) {
        std::string hash = trimSpace(line);
        if (!hash.empty() && (hash[0] == '<' || hash[0] == '>')) hash.erase(0, 1);
        if (!hash.empty()) away.insert(hash);
      }
  }
  // Keeps a path from being read as an option or a revision.
  args.push_back("--");
  args.push_back(path.empty() ? "." : path);

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto out = gitOutAt(folder, args);
  // A log that fails, as in a repository without commits, gives an empty list.
  if (!out) return toWire(list);
  for (std::string_view piece : splitOn(*out, '\x1e')) {
    size_t unit = piece.find('\x1f');
    std::string_view head = piece.substr(0, unit);
    std::string_view changes = unit == std::string_view::npos ? std::string_view() : piece.substr(unit + 1);
    auto fields = splitOn(head, '\0', 7);
    // Also skips the empty piece before the first record separator.
    if (fields.size() < 7) continue;
    Commit c;
    c.hash = fields[0];
    c.date = fields[1];
    c.author = fields[2];
    c.email = fields[3];
    c.decoration = fields[4];
    c.subject = fields[5];
    c.body = trimSpace(fields[6]);
    c.away = away.count(c.hash) > 0;
    c.files = changesIn(changes);
    list.push_back(commitJSON(c));
  }
  return toWire(list);
}

// The tag comes from the bytes, so it survives a rewrite with the same content, unlike the stamp
// tag of a file sent from disk.
void serveBlob(ResponseWriter& w, Request& r, std::string_view name, std::string_view bytes) {
  w.header().set("Content-Encoding", "identity");
  w.header().set("ETag", "\"" + blobID(bytes) + "\"");
  StringContent src(bytes);
  serveContent(w, r, name, src);
}

void treeFile(ResponseWriter& w, Request& r, Store& store, const std::string& path, bool folder) {
  std::string name = folder || path.empty() ? joinIndex(path) : path;
  // A JSON reader skips the roads that open from disk, and gets a tag made from the content or the
  // version.
  bool json = wantsJSON(r);
  Headers& h = w.header();
  auto fromDisk = [&](const std::string& page, OpenFile& f) {
    h.set("Cache-Control", "no-cache");
    // The stamp tag written in place: the header keeps its storage from answer to answer.
    auto [mtime, size] = stampFrom(f.info);
    // Two numbers of at most 16 hex digits, a dash and two quotes take 35 characters.
    char tag[48];
    char* end = tag;
    *end++ = '"';
    end = std::to_chars(end, tag + sizeof tag, uint64_t(mtime), 16).ptr;
    *end++ = '-';
    end = std::to_chars(end, tag + sizeof tag, uint64_t(size), 16).ptr;
    *end++ = '"';
    h.set("ETag", std::string_view(tag, size_t(end - tag)));
    FdContent src(f.fd.get(), f.size());
    serveContent(w, r, page, src);
  };

  // Nothing there sends the lookup on to the next candidate; a file there that could not be read is our fault, and
  // answered as one.
  auto broke = [&](const auto& got, const std::string& at) {
    if (got || isNotExist(got.error())) return false;
    logf("files: %s: %s", at.c_str(), got.error().text().c_str());
    refuse(w, serverError);
    return true;
  };

  // The road of browsers and sites: straight from the disk, tagged by its stamp. The name itself, the page's first
  // candidate, is opened at once: a file that opens is one the page lookup would pick.
  if (!json) {
    auto f = store.open(name);
    if (f) return fromDisk(name, *f);
    if (broke(f, name)) return;
  }
  auto page = domainPath(name, [&](const std::string& p) { return store.isFile(p); });
  // A page equal to the name was already tried above.
  if (!json && page && *page != name) {
    auto f = store.open(*page);
    if (f) return fromDisk(*page, *f);
    if (broke(f, *page)) return;
  }

  // A file at a commit never changes, and is sent as git gives it, never held whole.
  AtRef v = atRef(name);
  if (v.ok && commitName(v.ref))
    if (auto past = dynamic_cast<PastFiles*>(&store))
      if (auto src = past->pastFile(name)) {
        h.set("ETag", "\"" + v.ref + "\"");
        h.set("Cache-Control", "public, max-age=31536000, immutable");
        serveContent(w, r, name, *src);
        return;
      }

  // The read road: whole bytes, at a version when the name carries one.
  auto bytes = readOrHistory(store, name);
  if (broke(bytes, name)) return;
  bool immutable = bytes && v.ok && commitName(v.ref);
  // Any other version may be the id of the file as it is now. The current bytes are sent either
  // way, but are marked immutable only when the row's id equals the version asked for; otherwise
  // they go out as no-cache.
  if (!bytes && v.ok && v.ref != "head" && !commitName(v.ref)) {
    bytes = store.read(v.path);
    if (broke(bytes, v.path)) return;
    if (bytes) {
      auto row = rowAt(store, v.path);
      immutable = row && !row->dir && row->id == v.ref;
    }
  }
  if (!bytes && page) {
    bytes = store.read(*page);
    if (broke(bytes, *page)) return;
    // The name follows the page, so that serveContent is given the name of the file really sent.
    if (bytes) name = *page;
  }
  if (!bytes) {
    // The tree's own page still goes out with status 404; JSON readers get the plain text.
    if (!json)
      if (auto own = store.read("404.html")) {
        h.set("Content-Type", "text/html; charset=utf-8");
        w.writeHeader(404);
        w.write(*own);
        return;
      }
    httpError(w, "404 page not found", 404);
    return;
  }
  if (immutable) {
    h.set("ETag", "\"" + v.ref + "\"");
    // Kept for a year, 31536000 seconds, as these bytes can't change under this version.
    h.set("Cache-Control", "public, max-age=31536000, immutable");
    StringContent src(*bytes);
    serveContent(w, r, name, src);
    return;
  }
  h.set("Cache-Control", "no-cache");
  serveBlob(w, r, name, *bytes);
}

// A file really there wins over the history, and a store that is not on disk keeps its first
// error.
Result<std::string> readOrHistory(Store& store, const std::string& path) {
  auto bytes = store.read(path);
  if (bytes || !isNotExist(bytes.error())) return bytes;
  auto v = atRef(path);
  auto* disk = dynamic_cast<DiskStore*>(&store);
  if (!v.ok || v.ref != "log" || !disk) return bytes;
  return gitLog(v.path, *disk);
}

}  // namespace torvane
