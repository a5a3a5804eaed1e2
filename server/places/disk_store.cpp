#include "places/disk_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/fs/atomic.h"
#include "base/text/names.h"
#include "base/text/strings.h"
#include "places/dot_rules.h"
#include "places/git_blob.h"
#include "places/git_files.h"
#include "places/git_runner.h"
#include "places/lines.h"
#include "places/names.h"
#include "places/past_place.h"
#include "places/refusals.h"
#include "places/roles.h"

namespace torvane {

bool storePath(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return false;
  if (!p.empty() && p[0] == '/') return false;
  for (size_t i = 0;;) {
    size_t j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return !systemPath(p);
}

namespace {

std::string_view firstSegment(std::string_view p) { return p.substr(0, p.find('/')); }

// The real path a descriptor stands for; "" when the kernel won't say.
std::string realOf(int fd) {
  char link[40];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link, buf.data(), buf.size());
    if (n < 0) return "";
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Opens a regular file for reading, never blocking on something that is not one.
Result<UniqueFd> openRegular(const Landed& l, struct stat& st) {
  auto fd = l.open(l.rest, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  // O_NONBLOCK means nothing to a regular file's reads, so it stays.
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(noSuchPath);
  return std::move(fd.value());
}

// The repositories root, opened once and kept: the folder is the program's own for its life. Another root named
// (tests make their own) opens another; the one before stays, as a request may still hold it.
struct ReposHandle {
  std::string path;
  RootDir dir;
};
std::atomic<const ReposHandle*> reposHandle{nullptr};

const ReposHandle* reposAt(const std::string& root) {
  const ReposHandle* h = reposHandle.load(std::memory_order_acquire);
  if (h && h->path == root) return h;
  static std::mutex mu;
  std::lock_guard lock(mu);
  h = reposHandle.load(std::memory_order_acquire);
  if (h && h->path == root) return h;
  auto dir = RootDir::open(root);
  if (!dir) return nullptr;
  h = new ReposHandle{root, std::move(*dir)};
  reposHandle.store(h, std::memory_order_release);
  return h;
}

// A regular file beneath the repositories root opened in one walk from its handle that follows no link: with no
// ".." in a store path, the very file the folder's own handle would open, without opening the folder. Nothing
// when the folder is elsewhere or the walk fails (a link on the way among the reasons): the folder's handle then
// decides; a name that opens but is no regular file is no such path, as there.
std::optional<Result<UniqueFd>> quickRegular(const DiskStore::Split& s, struct stat& st) {
  const std::string& root = reposRoot();
  if (root.size() < 2 || s.rest.empty() || s.rest == "." || s.folder.size() <= root.size() + 1 ||
      s.folder.compare(0, root.size(), root) != 0 || s.folder[root.size()] != '/')
    return std::nullopt;
  const ReposHandle* h = reposAt(root);
  if (!h) return std::nullopt;
  thread_local std::string rel;
  rel.assign(s.folder, root.size() + 1);
  rel += '/';
  rel += s.rest;
  open_how how{};
  how.flags = uint64_t(O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = int(syscall(SYS_openat2, h->dir.fd(), rel.c_str(), &how, sizeof how));
  if (fd < 0) return std::nullopt;
  UniqueFd f(fd);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Result<UniqueFd>(Error(noSuchPath));
  return Result<UniqueFd>(std::move(f));
}

Result<std::string> readAll(int fd, int64_t sizeHint) {
  std::string out;
  if (sizeHint > 0) out.reserve(size_t(sizeHint));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
    else if (n == 0) return out;
    else if (errno != EINTR) return Error::fromErrno(errno, "read failed");
  }
}

// A name that leads nowhere a reader may go (missing, out of the folder, round a loop of links, too long for any
// file) is "no such path"; any other failure is one of reading what is there, and stays as it is.
Error forReader(const Error& e) {
  if (e.code() == ErrorCode::notFound || e.code() == ErrorCode::escapes || e.sysErr() == ELOOP ||
      e.sysErr() == ENAMETOOLONG)
    return Error(noSuchPath);
  return e;
}

// Higher first: an index file, then folders, then every other file.
int rankOf(const Row& r) {
  if (r.dir) return 1;
  if (r.name.size() >= 6 && lowerASCII(std::string_view(r.name).substr(0, 6)) == "index.") return 2;
  return 0;
}

}  // namespace

Result<UniqueFd> Landed::open(const std::string& path, int flags) const {
  auto fd = dir.openLiteral(path, flags);
  if (fd || fd.error().sysErr() != ELOOP) return fd;
  fd = dir.openFile(path, flags);
  if (!fd) return fd;
  if (auto e = guard(fd->get())) return *e;
  return fd;
}

Err Landed::guard(int fd) const {
  std::string root = realOf(dir.fd());
  if (root.empty()) return Error(noSuchPath);
  std::string gitReal = root + "/.git";
  std::string real = realOf(fd);
  if (real.empty() || real == gitReal ||
      (real.size() > gitReal.size() && real.compare(0, gitReal.size(), gitReal) == 0 && real[gitReal.size()] == '/'))
    return Error(noSuchPath);
  return std::nullopt;
}

namespace {

// A folder inside the landed one; as with open, only a walk through links pays for the guard.
Result<RootDir> guardedSub(const Landed& l, const RootDir& from, const std::string& path) {
  auto sub = from.sub(path, true);
  if (sub || sub.error().sysErr() != ELOOP) return sub;
  sub = from.sub(path);
  if (!sub) return sub;
  if (auto e = l.guard(sub->fd())) return *e;
  return sub;
}

}  // namespace

Result<RootDir> Landed::folder(const std::string& path, bool make) const {
  if (path.empty() || path == ".") return dir;
  auto sub = guardedSub(*this, dir, path);
  if (sub) return sub;
  if (!make || !isNotExist(sub.error())) return sub.error();
  auto [up, last] = cutLast(path, '/');
  auto parent = folder(up, true);
  if (!parent) return parent.error();
  // Someone else may make it at the same moment; either way it must be a folder now. One made here gets its mode
  // exactly, whatever the process's creation mask.
  // The parent is open already: the folder is made beside its handle, not found again from the top.
  bool madeHere = ::mkdirat(parent->fd(), last.c_str(), 0755) == 0;
  auto made = guardedSub(*this, *parent, last);
  if (!made) return made.error();
  // Only a creation mask that took bits away calls for setting the mode again.
  struct stat st {};
  if (madeHere && (fstat(made->fd(), &st) != 0 || (st.st_mode & 07777) != 0755)) made->chmod("", 0755);
  return made;
}

bool gitName(std::string_view name) {
  // A name of ASCII alone has no format characters to leave out and folds as ASCII: told without a copy.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string_view t = name;
    while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
    auto is = [&](std::string_view want) {
      if (t.size() != want.size()) return false;
      for (size_t i = 0; i < t.size(); i++) {
        char c = t[i] >= 'A' && t[i] <= 'Z' ? char(t[i] + 32) : t[i];
        if (c != want[i]) return false;
      }
      return true;
    };
    return is(".git") || is("git~1");
  }
  std::string s;
  s.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(name[i + k]); };
    if (i + 2 < name.size()) {
      // U+200C-200F and U+202A-202E are E2 80 xx, U+206A-206F are E2 81 xx, U+FEFF is EF BB BF.
      if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x8C && b(2) <= 0x8F) || (b(2) >= 0xAA && b(2) <= 0xAE))) {
        i += 2;
        continue;
      }
      if (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xAA && b(2) <= 0xAF) {
        i += 2;
        continue;
      }
      if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        i += 2;
        continue;
      }
    }
    s += name[i];
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  s = lowerText(s);
  return s == ".git" || s == "git~1";
}

bool inGit(std::string_view path) {
  for (size_t i = 0;;) {
    size_t j = path.find('/', i);
    if (gitName(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

bool systemPath(std::string_view path) {
  if (inGit(path)) return true;
  for (size_t i = 0;;) {
    size_t j = path.find('/', i);
    if (isPutTemporary(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

bool backstageName(std::string_view name) {
  if (name.empty() || name[0] != '.' || gitName(name)) return false;
  if (!(dotOf(name, true).rule.lives & livesBackstage)) return false;
  return validNamePart(name.substr(1));
}

AtRef atRef(std::string_view path) {
  size_t at = path.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view ref = path.substr(at + 1);
  if (ref.empty() || ref[0] == '-' || ref.find_first_of("/ \t\n\r\v\f") != std::string_view::npos) return {};
  return {std::string(path.substr(0, at)), std::string(ref), true};
}

bool DiskStore::onBackstage(const std::string& path) const {
  std::string seg(firstSegment(path));
  if (!backstageName(seg) || !hasGitDir(root)) return false;
  struct stat st;
  return ::lstat((root + "/" + seg).c_str(), &st) != 0 && errno == ENOENT;
}

DiskStore::Split DiskStore::split(const std::string& path) const {
  if (path == ".chats" || path.rfind(".chats/", 0) == 0 || onBackstage(path)) return {backstageOf(root), path, true};
  return {root, path.empty() ? "." : path, false};
}

Result<Landed> DiskStore::land(const Split& s, bool make) const {
  {
    std::lock_guard lock(opened->mu);
    auto it = opened->dirs.find(s.folder);
    if (it != opened->dirs.end()) return Landed{it->second, s.rest, s.backstage};
  }
  if (make) makeFolders(s.folder);
  auto dir = RootDir::open(s.folder);
  if (!dir) return dir.error();
  std::lock_guard lock(opened->mu);
  opened->dirs.emplace(s.folder, *dir);
  return Landed{*dir, s.rest, s.backstage};
}

Err DiskStore::in(const std::string& path, const std::function<Err(const Landed&)>& action) const {
  if (!storePath(path)) return Error(noSuchPath);
  auto l = land(split(path), false);
  if (!l) return l.error();
  return action(*l);
}

Err DiskStore::into(const std::string& path, const std::function<Err(const Landed&)>& action) const {
  if (!storePath(path)) return Error(noSuchPath);
  auto l = land(split(path), true);
  if (!l) return l.error();
  return action(*l);
}

Inner DiskStore::inner(const std::string& path) { return {std::make_shared<DiskStore>(*this), path, true}; }

bool DiskStore::isFile(const std::string& path) {
  auto err = in(path, [](const Landed& l) -> Err {
    auto fd = l.open(l.rest, O_PATH);
    if (!fd) return fd.error();
    struct stat st;
    if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(noSuchPath);
    return std::nullopt;
  });
  return !err;
}

Result<std::string> DiskStore::read(const std::string& path) {
  auto bytes = readHere(path);
  if (bytes && path == ".people" && placed()) return peopleShown(*bytes, role);
  return bytes;
}

Result<std::string> DiskStore::readHere(const std::string& path) {
  if (!storePath(path)) return Error(noSuchPath);
  std::string bytes;
  auto readOut = [&](Result<UniqueFd>& fd, const struct stat& st) -> Err {
    if (!fd) return fd.error();
    auto all = readAll(fd->get(), int64_t(st.st_size));
    if (!all) return all.error();
    bytes = std::move(*all);
    return std::nullopt;
  };
  struct stat st;
  Err err;
  if (auto quick = quickRegular(split(path), st)) {
    err = readOut(*quick, st);
  } else {
    err = in(path, [&](const Landed& l) -> Err {
      auto fd = openRegular(l, st);
      return readOut(fd, st);
    });
  }
  if (!err) return bytes;
  Error failed = forReader(*err);
  if (!isNotExist(failed)) return failed;

  // A file of that very name was looked for above; only now is the suffix a version.
  auto v = atRef(path);
  if (!v.ok) return failed;
  // A path's history is the file answers' to read (readOrHistory).
  if (v.ref == "log") return failed;
  std::string ref = v.ref == "head" ? "HEAD" : v.ref;
  auto shown = gitOutAt(root, {"show", ref + ":" + v.path});
  if (shown) return std::move(*shown);
  // A file that exists but was never committed reads as empty at its head.
  if (ref == "HEAD" && isFile(v.path)) return std::string();
  return failed;
}

std::unique_ptr<ContentSource> DiskStore::pastFile(const std::string& path) {
  if (!storePath(path)) return nullptr;
  auto v = atRef(path);
  if (!v.ok || !commitName(v.ref)) return nullptr;
  // A file of that very name is read as it is.
  if (isFile(path)) return nullptr;
  return GitBlob::open(root, v.ref + ":" + v.path);
}

Result<OpenFile> DiskStore::open(const std::string& path) {
  if (path == ".people" && placed() && roleRank(role) < levelEdit) return Error(noSuchPath);
  OpenFile f;
  if (storePath(path))
    if (auto quick = quickRegular(split(path), f.info)) {
      if (!*quick) return forReader(quick->error());
      f.fd = std::move(quick->value());
      return f;
    }
  auto err = in(path, [&](const Landed& l) -> Err {
    auto fd = openRegular(l, f.info);
    if (!fd) return fd.error();
    f.fd = std::move(*fd);
    return std::nullopt;
  });
  if (err) return forReader(*err);
  return f;
}

Result<std::vector<Row>> DiskStore::list(const std::string& path) {
  std::vector<Row> rows;
  auto err = in(path, [&](const Landed& l) -> Err {
    auto fd = l.open(l.rest, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error();
    DIR* d = fdopendir(fd->get());
    if (!d) return Error::fromErrno(errno, "open " + path);
    fd->release();
    int dfd = dirfd(d);
    for (;;) {
      errno = 0;
      dirent* e = readdir(d);
      if (!e) break;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (strcmp(n, ".git") == 0) continue;
      struct stat st;
      if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Row r;
      r.name = n;
      r.dir = S_ISDIR(st.st_mode);
      if (!r.dir) {
        r.size = int64_t(st.st_size);
        r.exec = (st.st_mode & 0111) != 0;
        r.id = stampText(st);
      }
      if (S_ISLNK(st.st_mode)) {
        // Read relative to the open folder: the link's own text, never followed.
        std::string buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t k = readlinkat(dfd, n, buf.data(), buf.size());
        if (k >= 0) r.link.assign(buf.data(), size_t(k));
      }
      rows.push_back(std::move(r));
    }
    int readErr = errno;
    closedir(d);
    if (readErr) return Error::fromErrno(readErr, "readdir " + path);
    return std::nullopt;
  });
  if (err) return forReader(*err);

  if (path.empty()) {
    backstageRows(rows);
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return dotOf(r.name, true).kept; }),
               rows.end());
  }
  // A put's temporary, in the tree or the backstage, is never anyone's entry.
  std::erase_if(rows, [](const Row& r) { return isPutTemporary(r.name); });

  // Byte order first, so that names equal in natural order keep it.
  std::vector<std::pair<int, size_t>> order;
  order.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); i++) order.push_back({rankOf(rows[i]), i});
  std::sort(order.begin(), order.end(),
            [&](const auto& a, const auto& b) { return rows[a.second].name < rows[b.second].name; });
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return lessName(rows[a.second].name, rows[b.second].name);
  });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  bool hide = placed() && roleRank(role) < levelEdit;
  // Below edit, dot entries whose rule needs edit to read go; a folder with no dot step only has them by name.
  bool dotFolder = &dotOf(path, false).rule != &plainRule();
  for (const auto& [rank, i] : order) {
    Row& r = rows[i];
    if (hide && (dotFolder || r.name[0] == '.') && dotOf(joinPath(path, r.name), false).rule.reads >= levelEdit)
      continue;
    sorted.push_back(std::move(r));
  }
  return sorted;
}

void DiskStore::backstageRows(std::vector<Row>& rows) const {
  if (!hasGitDir(root)) return;
  std::unordered_set<std::string> names;
  for (const auto& r : rows) names.insert(r.name);
  if (auto cached = cloudBackstage(root)) {
    for (auto& r : *cached) {
      if (names.count(r.name)) continue;
      r.back = true;
      rows.push_back(std::move(r));
    }
    return;
  }
  auto stage = RootDir::open(backstageOf(root));
  if (!stage) return;
  auto entries = stage->list("");
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!backstageName(e.name) || names.count(e.name)) continue;
    Row r;
    r.name = e.name;
    r.dir = e.isDir();
    r.back = true;
    if (!r.dir)
      if (auto st = stage->lstat(e.name)) r.size = int64_t(st->st_size);
    rows.push_back(std::move(r));
  }
}

DiskStore storeAt(const std::string& owner, const std::string& name, const std::string& id, const std::string& who) {
  return DiskStore(placeDir(owner, name), id, who, PlaceLoc{owner, name}, roleAt(owner, name, who));
}

}  // namespace torvane
