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

// A regular file keeps its permission bits; a link or nothing gives a plain 0644 file.
mode_t modeFor(const Entry& at) {
  if (auto st = at.folder.lstat(at.name); st && S_ISREG(st->st_mode)) return st->st_mode & 0777;
  return 0644;
}

}  // namespace

// A file's body received beside it. The folder it lands in stays open, so that keep can tell whether the path
// still leads there: a place renamed or removed meanwhile, or a folder on the way replaced, gets nothing.
class DiskStore::Received : public Receipt {
 public:
  Received(DiskStore store, std::string path, RootDir folder, Spool spool)
      : store_(std::move(store)), path_(std::move(path)), folder_(std::move(folder)), spool_(std::move(spool)) {}

  Err take(BodyReader& r) override { return spool_.take(r); }

  Err keep() override {
    if (!store_.landsIn(path_, folder_)) return Error(Refusal{409, path_ + " moved while it was sent: send it again"});
    return store_.poked(spool_.land());
  }

 private:
  DiskStore store_;
  std::string path_;
  RootDir folder_;
  Spool spool_;
};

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
    return putAt(at->folder, at->name, r, modeFor(*at));
  });
}

Result<std::unique_ptr<Receipt>> DiskStore::receiving(const std::string& path) {
  // A chat's files are kept through put, which does their bookkeeping.
  if (chatFile(path).ok) return std::unique_ptr<Receipt>();
  if (!storePath(path)) return Error(noSuchPath);
  if (!RootDir::open(root)) return Error(noSuchPath);
  std::unique_ptr<Receipt> got;
  Err err = into(path, [&](const Landed& l) -> Err {
    auto at = entryAt(l, l.rest, true);
    if (!at) return at.error();
    auto spool = Spool::make(at->folder, at->name, modeFor(*at));
    if (!spool) return spool.error();
    got = std::make_unique<Received>(*this, path, at->folder, std::move(*spool));
    return std::nullopt;
  });
  if (err) return *err;
  return got;
}

bool DiskStore::landsIn(const std::string& path, const RootDir& folder) const {
  Split s = split(path);
  auto dir = RootDir::open(s.folder);
  if (!dir) return false;
  Landed l{*dir, s.rest, s.backstage};
  auto now = l.folder(cutLast(s.rest, '/').first, false);
  struct stat a, b;
  return now && fstat(now->fd(), &a) == 0 && fstat(folder.fd(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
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
