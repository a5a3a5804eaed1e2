/*
 * Writes a file under a temporary name beside its target and renames it into place once it is
 * whole. A Spool carries this through in a fixed order, make, take, land, and removes the
 * temporary when a step fails or when it is destroyed before landing. putAt runs the three steps
 * in one go, writeAtomic does so for a plain path after making its folders, and replaceFile first
 * sets the old file aside so that it can be put back.
 */
#include "base/fs/atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/strings.h"

namespace torvane {
namespace {

const char* const kCouldNotKeep = "could not keep";

// 8 lower-case hex digits from 4 random bytes.
std::string putSuffix() { return randHex(4); }

// Hands out the bytes in pieces; once none are left it answers 0, which take reads as the end. It
// holds a view, so the bytes must outlive it.
class ViewReader : public BodyReader {
 public:
  explicit ViewReader(std::string_view v) : v_(v) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, v_.size());
    memcpy(buf, v_.data(), k);
    v_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view v_;
};

// write may take fewer bytes than asked, so the loop goes on from where it stopped; a call broken
// by a signal is repeated.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Makes each missing folder of the path, 0755.
}  // namespace

void makeFolders(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  // Starts at 1 so that a leading "/" gives no empty step: "/a/b" makes "/a", then "/a/b". A
  // folder already there keeps its mode.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string step = dir.substr(0, at);
    // Exactly 0755, whatever the process's creation mask.
    if (::mkdir(step.c_str(), 0755) == 0) ::chmod(step.c_str(), 0755);
  }
}

Result<Spool> Spool::make(const RootDir& dir, const std::string& name, mode_t mode) {
  size_t slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
  // A folder that can't be made shows as the temporary that can't be created.
  if (!folder.empty()) dir.mkdirAll(folder, 0755);

  for (int tries = 0;; ++tries) {
    std::string tmp = (folder.empty() ? "" : folder + "/") + std::string(kPutPrefix) + putSuffix();
    // O_EXCL fails on a name that is taken, so an existing file is not written over.
    auto f = dir.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (f) return Spool(dir, std::move(tmp), name, std::move(f.value()), mode);
    // Four random bytes rarely meet an old temporary; when they do, draw again a few times.
    if (tries < 3 && dir.lstat(tmp)) continue;
    return f.error();
  }
}

// Just one Spool may own the temporary: with live_ cleared, the source's destructor leaves it
// alone.
Spool::Spool(Spool&& o) noexcept
    : dir_(std::move(o.dir_)),
      tmp_(std::move(o.tmp_)),
      name_(std::move(o.name_)),
      fd_(std::move(o.fd_)),
      mode_(o.mode_),
      taken_(o.taken_),
      live_(std::exchange(o.live_, false)) {}

Spool& Spool::operator=(Spool&& o) noexcept {
  if (this != &o) {
    drop();
    dir_ = std::move(o.dir_);
    tmp_ = std::move(o.tmp_);
    name_ = std::move(o.name_);
    fd_ = std::move(o.fd_);
    mode_ = o.mode_;
    taken_ = o.taken_;
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

Spool::~Spool() { drop(); }

// The failing paths and the destructor come here. Clearing live_ keeps a second call from removing
// anything.
void Spool::drop() noexcept {
  fd_.reset();
  if (live_ && dir_) dir_->remove(tmp_);
  live_ = false;
}

Err Spool::take(BodyReader& r) {
  // Works once: a second call finds taken_ set, drops the temporary and fails.
  if (!live_ || taken_ || !fd_) {
    drop();
    return Error(kCouldNotKeep);
  }
  bool good = true;
  Err readFailed;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) {
      good = false;
      readFailed = n.error();
      break;
    }
    if (*n == 0) break;
    if (!writeAll(fd_.get(), buf, *n)) {
      good = false;
      break;
    }
  }
  // Set exactly, so the process's creation mask never narrows it.
  if (good && fchmod(fd_.get(), mode_) != 0) good = false;
  // Some write errors show only at close, so its answer counts. release keeps fd_ from closing the
  // descriptor again.
  if (::close(fd_.release()) != 0) good = false;
  if (good) {
    taken_ = true;
    return std::nullopt;
  }
  drop();
  // A body refused on its way in (no room left for it) says so; any other failure is a failed keep.
  if (readFailed && readFailed->refusal()) return readFailed;
  return Error(kCouldNotKeep);
}

Err Spool::land() {
  if (!live_ || !taken_) {
    drop();
    return Error(kCouldNotKeep);
  }
  Err renamed = dir_->rename(tmp_, name_);
  if (!renamed) {
    // The temporary's name is gone now, so drop must not try to remove it.
    live_ = false;
    return std::nullopt;
  }
  drop();
  // The system's reason when the name itself was refused (one too long for the folder).
  if (renamed->sysErr()) return Error::fromErrno(renamed->sysErr(), kCouldNotKeep);
  return Error(kCouldNotKeep);
}

Err putAt(const RootDir& dir, const std::string& name, BodyReader& r, mode_t mode) {
  auto spool = Spool::make(dir, name, mode);
  if (!spool) return spool.error();
  if (auto err = spool->take(r)) return err;
  return spool->land();
}

Err putAt(const RootDir& dir, const std::string& name, std::string_view bytes, mode_t mode) {
  ViewReader r(bytes);
  return putAt(dir, name, r, mode);
}

Err writeAtomic(const std::string& path, BodyReader& r, mode_t mode) {
  size_t slash = path.rfind('/');
  // "x" gives ".", "/x" gives "/", "a/x" gives "a". A path that ends in "/" leaves an empty base
  // and is refused below.
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return Error(kCouldNotKeep);
  makeFolders(parent);
  auto root = RootDir::open(parent);
  if (!root) return Error(kCouldNotKeep);
  if (putAt(*root, base, r, mode)) return Error(kCouldNotKeep);
  return std::nullopt;
}

Err writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  ViewReader r(bytes);
  return writeAtomic(path, r, mode);
}

Err replaced(const std::string& path, const std::function<Err()>& write) {
  std::string old = path + ".old";
  ::unlink(old.c_str());
  // False when the rename failed, as when there was no file yet; then nothing is put back or
  // removed.
  bool movedAside = ::rename(path.c_str(), old.c_str()) == 0;
  if (auto e = write()) {
    if (movedAside) ::rename(old.c_str(), path.c_str());
    return e;
  }
  if (movedAside) ::unlink(old.c_str());
  return std::nullopt;
}

namespace {

// Not empty, not absolute, and no ".." step anywhere.
bool localName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    // Whole steps are compared: "a/../b" is refused, "..a" passes.
    if (name.compare(at, slash - at, "..") == 0) return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace

Err replaceFile(const std::string& folder, const std::string& name, BodyReader& r, mode_t mode) {
  if (!localName(name)) return Error("reaches outside " + folder);
  std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
  // Bits beyond 0777 are dropped and the owner's read and write bits are always set: 04555 becomes
  // 0755.
  return replaced(path, [&]() -> Err { return writeAtomic(path, r, (mode & 0777) | 0600); });
}

void removeOlder(const std::string& path, std::chrono::system_clock::time_point t) {
  struct stat st;
  // lstat looks at a link itself, not at what it points to.
  if (::lstat(path.c_str(), &st) != 0) return;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime >= t) return;
  // rmdir refuses a folder with something in it, so such a folder stays.
  if (S_ISDIR(st.st_mode)) ::rmdir(path.c_str());
  else ::unlink(path.c_str());
}

}  // namespace torvane
