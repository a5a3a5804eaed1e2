#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fs/atomic.h"
#include "base/text/strings.h"
#include "places/disk_store.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/news.h"
#include "places/refusals.h"

namespace torvane {
namespace {

// The folder holding the entry at rest and the entry's own name: the entry itself is never followed.
struct Entry {
  RootDir folder;
  std::string name;
};

Result<Entry> entryAt(const Landed& l, const std::string& rest, bool makeFolders) {
  auto [up, name] = cutLast(rest, '/');
  if (name.empty() || name == ".") return Error("the root of a store is never replaced or removed");
  auto folder = l.folder(up, makeFolders);
  if (!folder) {
    if (isNotExist(folder.error())) return Error(noSuchPath);
    return folder.error();
  }
  return Entry{*folder, name};
}

}  // namespace

Err DiskStore::poked(Err err) {
  if (err || id.empty()) return err;
  placeNews().wrote(id, who);
  return std::nullopt;
}

Err DiskStore::put(const std::string& path, BodyReader& r) {
  // Chats live in the backstage, out of git: the keeper has nothing to commit.
  if (chatFile(path).ok) return putHere(path, r);
  return poked(putHere(path, r));
}

Err DiskStore::putHere(const std::string& path, BodyReader& r) {
  return into(path, [&](const Landed& l) -> Err {
    auto at = entryAt(l, l.rest, true);
    if (!at) return at.error();
    // A regular file keeps its permission bits; a link or nothing gives a plain 0644 file.
    mode_t mode = 0644;
    if (auto st = at->folder.lstat(at->name); st && S_ISREG(st->st_mode)) mode = st->st_mode & 0777;
    return putAt(at->folder, at->name, r, mode);
  });
}

Err DiskStore::remove(const std::string& path) {
  if (path.empty()) return Error("the root of a store is never removed");
  Err err = in(path, [&](const Landed& l) -> Err {
    auto at = entryAt(l, l.rest, false);
    if (!at) return at.error();
    // Even a dangling link is something to remove.
    if (!at->folder.lstat(at->name)) return Error(noSuchPath);
    return at->folder.removeAll(at->name);
  });
  if (chatFile(path).ok) return err;
  return poked(err);
}

Err DiskStore::move(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || !storePath(to)) return Error(noSuchPath);
  Split a = split(from), b = split(to);
  if (a.folder != b.folder) return Error(noSuchPath);
  return poked(into(from, [&](const Landed& l) -> Err {
    auto src = entryAt(l, a.rest, false);
    if (!src) return src.error();
    if (!src->folder.lstat(src->name)) return Error(noSuchPath);
    auto dst = entryAt(l, b.rest, true);
    if (!dst) return dst.error();
    if (renameat(src->folder.fd(), src->name.c_str(), dst->folder.fd(), dst->name.c_str()) != 0)
      return fsError("rename", from + " " + to, errno);
    return std::nullopt;
  }));
}

Err DiskStore::mkdir(const std::string& path) {
  return poked(into(path, [&](const Landed& l) -> Err {
    auto made = l.folder(l.rest, true);
    if (!made) return made.error();
    return std::nullopt;
  }));
}

RoomLeft DiskStore::room() { return placed() ? roomOf(loc.owner) : RoomLeft{}; }

Result<std::string> DiskStore::git(const std::vector<std::string>& args) { return gitOutAt(root, args); }

}  // namespace torvane
