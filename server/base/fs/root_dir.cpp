/*
 * Confines file work to one folder by having the kernel look names up beneath an open descriptor.
 * Most methods call resolve, which gives a descriptor or leaves errno for the caller to turn into
 * an fsError. The system calls that change an entry take a folder descriptor and a name and have
 * no such confinement, so mkdir, remove, removeAll and the general case of rename first call
 * parentOf for an open parent and a bare last step. Copies of a RootDir share its descriptor,
 * while sub and subLiteral make a new one with a narrower limit.
 */
#include "base/fs/root_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace torvane {
namespace {

// EXDEV gets its own words because the system's speak of devices. strerrordesc_np gives null for a
// number it doesn't know, so 9999 becomes "error 9999". The first letter is lowered to read on
// after the name, as in "open a/b: no such file or directory", and the cast is there because
// tolower is undefined for a negative char.
std::string errWords(int err) {
  if (err == EXDEV) return "path escapes from parent";
  std::string s = strerrordesc_np(err) ? strerrordesc_np(err) : "error " + std::to_string(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A name with its trailing slashes cut, so "a/b/" names b.
std::string trimSlashes(const std::string& name) {
  // A lone "/" is kept, so parentOf still sees an absolute name and refuses it.
  std::string s = name;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Error fsError(const std::string& op, const std::string& name, int err) {
  std::string text = op + " " + name + ": " + errWords(err);
  // Beneath a handle, EXDEV is the kernel saying the path would leave the folder.
  if (err == EXDEV) return Error(std::move(text), ErrorCode::escapes, err);
  return Error::fromErrno(err, std::move(text));
}

bool isNotExist(const Error& err) { return err.code() == ErrorCode::notFound; }

Result<RootDir> RootDir::open(const std::string& folder) {
  // O_PATH gives a descriptor that serves for lookups but can't be read from, so the folder needs
  // no read permission here. O_DIRECTORY makes anything but a folder fail with ENOTDIR.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsError("open", folder, errno);
  return RootDir(UniqueFd(fd), folder);
}

int RootDir::resolve(const std::string& name, int flags, mode_t mode, bool literal) const {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // openat2 answers EINVAL for a mode given with flags that create nothing, where open would
  // ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // No magic links either: /proc/self/fd/N inside a store would otherwise jump anywhere.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (literal ? RESOLVE_NO_SYMLINKS : 0);
  // The kernel answers ENOENT for an empty path, so the folder itself has to be asked for as ".".
  const char* p = name.empty() ? "." : name.c_str();
  // EAGAIN is retried while tries is 0 to 15, so constant renaming elsewhere can't hold the caller
  // for ever. EINTR is retried without a limit, though it counts in tries too.
  for (int tries = 0;; ++tries) {
    int fd = int(syscall(SYS_openat2, fd_->get(), p, &how, sizeof how));
    if (fd >= 0) return fd;
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
    if ((errno == EAGAIN && tries < 16) || errno == EINTR) continue;
    return -1;
  }
}

Err RootDir::parentOf(const char* op, const std::string& name, UniqueFd& parent, std::string& base) const {
  std::string n = trimSlashes(name);
  // Refused before the split: "/x" would otherwise come apart as folder "" and step "x", and so
  // name the confined folder's own x.
  if (!n.empty() && n[0] == '/') return fsError(op, name, EXDEV);
  size_t slash = n.rfind('/');
  std::string dir = slash == std::string::npos ? "" : n.substr(0, slash);
  // "a/b/" gives the folder "a" and the step "b"; "b" alone gives the folder "", which resolve
  // takes as the handle's own.
  base = slash == std::string::npos ? n : n.substr(slash + 1);
  // A step ".." handed to mkdirat, unlinkat or renameat would be looked up without confinement,
  // and "" or "." names no entry that could be made, moved or removed.
  if (base.empty() || base == "." || base == "..") return fsError(op, name, EINVAL);
  int fd = resolve(dir, O_PATH | O_DIRECTORY);
  if (fd < 0) return fsError(op, name, errno);
  parent.reset(fd);
  return std::nullopt;
}

Result<UniqueFd> RootDir::openFile(const std::string& name, int flags, mode_t mode) const {
  int fd = resolve(name, flags, mode);
  if (fd < 0) return fsError("open", name, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> RootDir::openLiteral(const std::string& name, int flags) const {
  int fd = resolve(name, flags, 0, true);
  if (fd < 0) return fsError("open", name, errno);
  return UniqueFd(fd);
}

Result<std::string> RootDir::readFile(const std::string& name) const {
  int fd = resolve(name, O_RDONLY);
  if (fd < 0) return fsError("open", name, errno);
  UniqueFd f(fd);
  std::string out;
  struct stat st;
  // The size only saves regrowing the string. The loop below reads to the end whatever it says,
  // since a file can grow meanwhile and some, as in /proc, report 0.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      // What was read before the failure is dropped: the caller gets the whole file or an error.
      return fsError("read", name, errno);
    }
  }
}

Result<struct stat> RootDir::stat(const std::string& name) const {
  int fd = resolve(name, O_PATH);
  if (fd < 0) return fsError("stat", name, errno);
  UniqueFd f(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return fsError("stat", name, errno);
  return st;
}

Result<struct stat> RootDir::lstat(const std::string& name) const {
  // O_PATH with O_NOFOLLOW stops at a link and gives the link itself.
  int fd = resolve(name, O_PATH | O_NOFOLLOW);
  if (fd < 0) return fsError("lstat", name, errno);
  UniqueFd f(fd);
  struct stat st;
  // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so the name isn't looked
  // up a second time, when it might mean something else.
  if (fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fsError("lstat", name, errno);
  return st;
}

Result<std::string> RootDir::readlink(const std::string& name) const {
  int fd = resolve(name, O_PATH | O_NOFOLLOW);
  if (fd < 0) return fsError("readlink", name, errno);
  UniqueFd f(fd);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return fsError("readlink", name, errno);
    // readlinkat cuts a long target without saying so, so a full buffer may hold only part of it.
    // A target of 300 bytes fills the first 256, and the next round with 512 gets it whole.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Err RootDir::mkdir(const std::string& name, mode_t mode) const {
  UniqueFd parent;
  std::string base;
  if (auto e = parentOf("mkdir", name, parent, base)) return e;
  if (mkdirat(parent.get(), base.c_str(), mode) != 0) return fsError("mkdir", name, errno);
  return std::nullopt;
}

Err RootDir::mkdirAll(const std::string& name, mode_t mode) const {
  if (!name.empty() && name[0] == '/') return fsError("mkdir", name, EXDEV);
  std::vector<std::string> steps;
  size_t at = 0;
  // Empty and "." steps are left out, so "a//./b/" gives a and b, and "" gives no steps and
  // succeeds. The last round sets slash to the name's size, which puts at one past it and ends the
  // loop.
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    std::string step = name.substr(at, slash - at);
    if (!step.empty() && step != ".") steps.push_back(step);
    at = slash + 1;
  }
  // Each prefix is resolved from the top again, so a link or ".." on the way is judged as a whole path.
  std::string prefix, parentPath;
  for (const auto& step : steps) {
    parentPath = prefix;
    prefix += (prefix.empty() ? "" : "/") + step;
    int fd = resolve(prefix, O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // Only a missing step is made; a file in the way or a path that leads out ends the walk.
    // Folders made before a failure stay.
    if (errno != ENOENT) return fsError("mkdir", prefix, errno);
    int pfd = resolve(parentPath, O_PATH | O_DIRECTORY);
    if (pfd < 0) return fsError("mkdir", prefix, errno);
    UniqueFd parent(pfd);
    if (mkdirat(pfd, step.c_str(), mode) != 0 && errno != EEXIST) return fsError("mkdir", prefix, errno);
    // Made now, or by someone else just now: it must be a folder either way.
    fd = resolve(prefix, O_PATH | O_DIRECTORY);
    // A dangling link ends here: the first lookup finds nothing, mkdirat answers EEXIST for the
    // link, and this lookup fails again.
    if (fd < 0) return fsError("mkdir", prefix, errno);
    ::close(fd);
  }
  return std::nullopt;
}

namespace {

// A name of one step that is neither the folder itself nor its parent: its folder is the handle's own.
bool oneStep(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

Err RootDir::rename(const std::string& from, const std::string& to) const {
  // Both in the folder itself: no handle on it to open again.
  if (oneStep(from) && oneStep(to)) {
    // renameat doesn't follow a link in the last step, and these names have no other step, so
    // neither can lead out of the folder.
    if (renameat(fd(), from.c_str(), fd(), to.c_str()) != 0) return fsError("rename", from + " " + to, errno);
    return std::nullopt;
  }
  UniqueFd pf, pt;
  std::string bf, bt;
  if (auto e = parentOf("rename", from, pf, bf)) return e;
  if (auto e = parentOf("rename", to, pt, bt)) return e;
  if (renameat(pf.get(), bf.c_str(), pt.get(), bt.c_str()) != 0) return fsError("rename", from + " " + to, errno);
  return std::nullopt;
}

Err RootDir::chmod(const std::string& name, mode_t mode) const {
  int fd = resolve(name, O_PATH);
  if (fd < 0) return fsError("chmod", name, errno);
  UniqueFd f(fd);
  // An O_PATH descriptor can't be fchmod'ed; its /proc entry can, and names exactly the file resolved above.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (fchmodat(AT_FDCWD, proc.c_str(), mode, 0) == 0) return std::nullopt;
  int err = errno;
  // Reached when /proc isn't there to go through. The name is looked up again for a descriptor
  // fchmod accepts, which needs read permission on the file; O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open.
  if (err == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    int rfd = resolve(name, O_RDONLY | O_NONBLOCK);
    if (rfd < 0) return fsError("chmod", name, errno);
    UniqueFd r(rfd);
    if (fchmod(rfd, mode) == 0) return std::nullopt;
    err = errno;
  }
  return fsError("chmod", name, err);
}

Err RootDir::remove(const std::string& name) const {
  UniqueFd parent;
  std::string base;
  if (auto e = parentOf("remove", name, parent, base)) return e;
  if (unlinkat(parent.get(), base.c_str(), 0) == 0) return std::nullopt;
  int err = errno;
  // Unlinking a folder fails with EISDIR on Linux and EPERM by POSIX, so both lead to a second try
  // as a folder. If that says ENOTDIR, the entry was a file after all and the first error is the
  // true one; otherwise the second is, such as ENOTEMPTY.
  if (err == EISDIR || err == EPERM) {
    if (unlinkat(parent.get(), base.c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
    if (errno != ENOTDIR) err = errno;
  }
  return fsError("remove", name, err);
}

namespace {

mode_t entryType(int dirFd, const dirent* e) {
  switch (e->d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
  }
  // Some file systems leave the type unknown, so the entry itself is asked. A 0 matches none of
  // DirEntry's tests, and removeAll treats such an entry as something to unlink.
  struct stat st;
  if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

bool dotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

Err RootDir::removeAll(const std::string& name) const {
  UniqueFd parent;
  std::string base;
  if (auto e = parentOf("removeall", name, parent, base)) {
    // With no parent folder there is nothing to remove, which counts as done.
    if (isNotExist(*e)) return std::nullopt;
    return e;
  }
  struct stat st;
  if (fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fsError("removeall", name, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent.get(), base.c_str(), 0) != 0 && errno != ENOENT) return fsError("removeall", name, errno);
    return std::nullopt;
  }

  // Depth first without recursion (task stacks are small). Each frame is an open folder and the name it has in the
  // frame below; every step below the top is a plain entry name opened with O_NOFOLLOW, so nothing leads out.
  struct Frame {
    DIR* dir;
    int parentFd;
    std::string name;
  };
  Err first;
  // The walk goes on after a failure and removes what it can. The first error is kept because
  // later ones often follow from it: an entry that stays makes its folder fail with ENOTEMPTY.
  auto note = [&](const std::string& what, int err) {
    if (!first) first = fsError("removeall", what, err);
  };
  std::vector<Frame> stack;
  auto push = [&](int parentFd, const std::string& entry, const std::string& shown) {
    int fd = openat(parentFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // No longer a folder (replaced just now): remove whatever it is.
      if ((errno == ENOTDIR || errno == ELOOP) && unlinkat(parentFd, entry.c_str(), 0) == 0) return;
      if (errno != ENOENT) note(shown, errno);
      return;
    }
    DIR* d = fdopendir(fd);
    if (!d) {
      note(shown, errno);
      ::close(fd);
      return;
    }
    stack.push_back({d, parentFd, entry});
  };
  push(parent.get(), base, name);
  while (!stack.empty()) {
    // Good only until the next push or pop, which can move or destroy the frame, so it is taken
    // anew each round.
    Frame& top = stack.back();
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = readdir(top.dir);
    if (!e) {
      if (errno) note(name, errno);
      // The frame is moved out because pop_back destroys it while its name is still needed. Its
      // parentFd stays open: it belongs to the frame below or, for the bottom one, to parent. For
      // a/b, b is emptied and removed through a's descriptor, then a through parent's.
      Frame done = std::move(top);
      stack.pop_back();
      closedir(done.dir);
      if (unlinkat(done.parentFd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(name, errno);
      continue;
    }
    if (dotOrDotDot(e->d_name)) continue;
    int dfd = dirfd(top.dir);
    std::string entry = e->d_name;
    if (entryType(dfd, e) == S_IFDIR) {
      push(dfd, entry, name + "/" + entry);
    } else if (unlinkat(dfd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      note(name + "/" + entry, errno);
    }
  }
  return first;
}

Result<std::vector<DirEntry>> RootDir::list(const std::string& name) const {
  int fd = resolve(name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fsError("open", name, errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    // Kept before close can change it. fd is closed by hand only here; once fdopendir succeeds the
    // stream owns it and closedir closes it.
    int err = errno;
    ::close(fd);
    return fsError("open", name, err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    if (dotOrDotDot(e->d_name)) continue;
    out.push_back({e->d_name, entryType(fd, e)});
  }
  // Read before closedir can change it. A failure halfway drops the entries gathered, so a short
  // list is never taken for a full one.
  int err = errno;
  closedir(d);
  if (err) return fsError("readdir", name, err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<RootDir> RootDir::sub(const std::string& name) const { return subDir(name, false); }

Result<RootDir> RootDir::subLiteral(const std::string& name) const { return subDir(name, true); }

Result<RootDir> RootDir::subDir(const std::string& name, bool literal) const {
  int fd = resolve(name, O_PATH | O_DIRECTORY, 0, literal);
  if (fd < 0) return fsError("open", name, errno);
  std::string n = trimSlashes(name);
  // The path grows by the trimmed name: "a/b/" under /srv gives /srv/a/b, and "." keeps /srv. The
  // new handle is its own limit, so ".." at its top fails even though it would stay inside this
  // folder.
  return RootDir(UniqueFd(fd), n.empty() || n == "." ? path_ : path_ + "/" + n);
}

}  // namespace torvane
