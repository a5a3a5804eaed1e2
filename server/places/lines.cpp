#include "places/lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "base/fs/atomic.h"
#include "base/fs/read_whole.h"
#include "base/text/names.h"
#include "base/text/strings.h"
#include "places/indexes.h"
#include "places/news.h"
#include "places/refusals.h"
#include "places/roles.h"

namespace torvane {
namespace {

std::mutex& lineLock() {
  static std::mutex* mu = new std::mutex();  // one for every line file of every place
  return *mu;
}

}  // namespace

Lines linesOf(std::string_view bytes) {
  Lines out;
  size_t i = 0;
  while (i <= bytes.size()) {
    size_t nl = bytes.find('\n', i);
    std::string_view line = bytes.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    auto f = fieldsOf(line);
    if (!f.empty()) {
      std::string rest;
      for (size_t k = 1; k < f.size(); k++) rest += (k > 1 ? " " : "") + f[k];
      out[lowerASCII(f[0])] = rest;
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

std::pair<std::string, std::string> roleOf(std::string_view rest) {
  auto f = fieldsOf(rest);
  if (f.empty()) return {"", ""};
  std::string words;
  for (size_t k = 1; k < f.size(); k++) words += (k > 1 ? " " : "") + f[k];
  return {f[0], words};
}

std::string lineFile(const PlaceLoc& at, const std::string& file) {
  std::string dir = placeDir(at.owner, baseOf(at.name));
  if (dir.empty()) return "";
  // Asked on every request: a place's own folder is always a repository of its own (branches are worktrees of
  // it, never the other way), and an account space or the instance has no git folder, so no look is needed.
  dir += at.name.empty() ? "/" : "/.git/backstage/";
  dir += file;
  return dir;
}

std::string locID(const PlaceLoc& at) {
  if (at.name.empty()) return "@" + at.owner;
  auto id = idByLoc(at.owner, at.name);
  return id ? *id : "";
}

static int lineGroup(const std::string& file, const std::string& key, const std::string& rest) {
  if (file == ".people") {
    if (roleOf(rest).first == "own") return 0;
    if (key == "*") return 1;
    return isEmail(key) ? 3 : 2;
  }
  if (file == ".domains") {
    if (isEmail(key)) return 0;
    std::string tail = "." + serviceDomain();
    return key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0 ? 1 : 2;
  }
  return isEmail(key) ? 0 : 2;
}

bool lineOrder(const std::string& file, const std::string& keyA, const std::string& restA, const std::string& keyB,
               const std::string& restB) {
  int ga = lineGroup(file, keyA, restA), gb = lineGroup(file, keyB, restB);
  if (ga != gb) return ga < gb;
  if (lessName(keyA, keyB)) return true;
  if (lessName(keyB, keyA)) return false;
  return keyA < keyB;
}

Err writeLines(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return writeAtomic(path, text, 0644);
}

Err relines(const PlaceLoc& at, const std::string& file, const std::map<std::string, std::string>& changes,
            const LineGuard& guard) {
  std::string path = lineFile(at, file);
  if (path.empty()) return Error(noSuchPath);
  std::lock_guard<std::mutex> lock(lineLock());
  std::string old = readWhole(path);
  Lines map = linesOf(old);
  for (const auto& [key, text] : changes) {
    map.erase(lowerASCII(key));
    for (const auto& [k, rest] : linesOf(text)) map[k] = rest;
  }
  std::vector<std::pair<std::string, std::string>> sorted(map.begin(), map.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const auto& a, const auto& b) { return lineOrder(file, a.first, a.second, b.first, b.second); });
  std::vector<std::string> lines;
  std::string text;
  for (const auto& [k, rest] : sorted) {
    lines.push_back(trimSpace(k + " " + rest));
    if (lines.size() > 1) text += "\n";
    text += lines.back();
  }
  if (guard)
    if (auto err = guard(old, text)) return err;
  if (old == text + "\n") return std::nullopt;
  Err err = writeLines(path, lines);
  stir(at, {file});
  return err;
}

Lines listed(const PlaceLoc& at) {
  std::string path = lineFile(at, ".people");
  return path.empty() ? Lines{} : linesOf(readWhole(path));
}

std::string role(const PlaceLoc& at, const std::string& key) {
  Lines l = listed(at);
  auto it = l.find(lowerASCII(key));
  return it == l.end() ? "" : it->second;
}

namespace {

// Every request reads the people of its place; the lines are kept while the file stays the same file. Line files
// are only ever replaced by rename, so a change always shows in the inode or the change time.
struct KeptLines {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  std::shared_ptr<const Lines> lines;
};
std::mutex keptMu;
// By path: the lines without invitations, and all of them.
std::map<std::string, KeptLines>* kept = new std::map<std::string, KeptLines>();
std::map<std::string, KeptLines>* keptAll = new std::map<std::string, KeptLines>();
const std::shared_ptr<const Lines> noLines = std::make_shared<const Lines>();

bool sameFile(const KeptLines& k, const struct stat& st) {
  return k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size && k.mtime.tv_sec == st.st_mtim.tv_sec &&
         k.mtime.tv_nsec == st.st_mtim.tv_nsec && k.ctime.tv_sec == st.st_ctim.tv_sec &&
         k.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// The lines the file's bytes give, kept in the map while the file stays the same file.
std::shared_ptr<const Lines> keptLines(std::map<std::string, KeptLines>& store, const std::string& path,
                                       bool invitations) {
  if (path.empty()) return noLines;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return noLines;
  {
    std::lock_guard lock(keptMu);
    auto it = store.find(path);
    if (it != store.end() && sameFile(it->second, st)) return it->second.lines;
  }
  std::string bytes = readWhole(path);
  auto lines = std::make_shared<const Lines>(linesOf(invitations ? bytes : peopleShown(bytes, "")));
  // Looked at again after the read: a file replaced meanwhile is not kept under the older stamp.
  struct stat after;
  if (::stat(path.c_str(), &after) != 0) return lines;
  KeptLines k{after.st_dev, after.st_ino, after.st_size, after.st_mtim, after.st_ctim, lines};
  if (!sameFile(k, st)) return lines;
  std::lock_guard lock(keptMu);
  if (store.size() > 20000) store.clear();
  store[path] = std::move(k);
  return lines;
}

}  // namespace

Lines roles(const PlaceLoc& at) { return *rolesKept(at); }

std::shared_ptr<const Lines> rolesKept(const PlaceLoc& at) { return keptLines(*kept, lineFile(at, ".people"), false); }

std::shared_ptr<const Lines> listedKept(const PlaceLoc& at) {
  return keptLines(*keptAll, lineFile(at, ".people"), true);
}

std::string peopleShown(std::string_view bytes, const std::string& readerRole) {
  if (roleRank(readerRole) > 2) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t nl = bytes.find('\n', i);
    std::string_view line = bytes.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    auto f = fieldsOf(line);
    if (!f.empty() && !isEmail(f[0])) out += std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

void stir(const PlaceLoc& at, const std::vector<std::string>& paths) { placeNews().stirred(locID(at), paths); }

}  // namespace torvane
