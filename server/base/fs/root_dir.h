#pragma once
// A folder handle that confines every path to the folder: the kernel resolves each name beneath the handle
// (openat2 with RESOLVE_BENEATH), so ".." that climbs out, absolute names, absolute links and links that lead out
// all fail, while links that stay inside work. Names are relative to the folder; "" and "." are the folder itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs/unique_fd.h"
#include "base/result.h"

namespace torvane {

struct DirEntry {
  std::string name;
  mode_t type = 0;  // the S_IFMT bits of the entry itself (a link is a link)
  bool isDir() const { return S_ISDIR(type); }
  bool isLink() const { return S_ISLNK(type); }
  bool isFile() const { return S_ISREG(type); }
};

class RootDir {
 public:
  // Opens the folder itself; the path is trusted as given.
  static Result<RootDir> open(const std::string& folder);

  // Copies share the one handle.
  const std::string& path() const { return path_; }
  int fd() const { return fd_->get(); }

  // A descriptor of the caller's; flags as for open(2), close-on-exec always. A link at the end is followed (inside
  // the folder) unless O_NOFOLLOW is given.
  Result<UniqueFd> openFile(const std::string& name, int flags, mode_t mode = 0) const;
  // As openFile, but the walk follows no link at all: a link anywhere on the way fails with ELOOP (its sysErr).
  Result<UniqueFd> openLiteral(const std::string& name, int flags) const;
  Result<std::string> readFile(const std::string& name) const;
  Result<struct stat> stat(const std::string& name) const;   // follows a link at the end
  Result<struct stat> lstat(const std::string& name) const;  // the entry itself
  Result<std::string> readlink(const std::string& name) const;
  Err mkdir(const std::string& name, mode_t mode) const;
  // Makes the folder and its missing parents; a folder already there is no error.
  Err mkdirAll(const std::string& name, mode_t mode) const;
  // Neither end's last step is followed: a link is renamed, or replaced, as a link.
  Err rename(const std::string& from, const std::string& to) const;
  Err chmod(const std::string& name, mode_t mode) const;  // follows a link at the end (inside the folder)
  // One file, link or empty folder.
  Err remove(const std::string& name) const;
  // The entry and everything below it; nothing there is no error; the folder itself is never removed.
  Err removeAll(const std::string& name) const;
  // The entries of a folder in byte order of their names, "." and ".." left out.
  Result<std::vector<DirEntry>> list(const std::string& name) const;
  // A handle confined to a folder inside this one.
  Result<RootDir> sub(const std::string& name) const;
  // As sub, but the walk follows no link at all: a link anywhere on the way fails with ELOOP (its sysErr).
  Result<RootDir> subLiteral(const std::string& name) const;

 private:
  RootDir(UniqueFd fd, std::string path) : fd_(std::make_shared<UniqueFd>(std::move(fd))), path_(std::move(path)) {}
  // openat2 beneath the handle; -1 with errno set on failure.
  int resolve(const std::string& name, int flags, mode_t mode = 0, bool literal = false) const;
  Result<RootDir> subDir(const std::string& name, bool literal) const;
  // The folder that holds the last step, and that step; fails for the folder itself and for a last step "..".
  Err parentOf(const char* op, const std::string& name, UniqueFd& parent, std::string& base) const;

  std::shared_ptr<UniqueFd> fd_;
  std::string path_;
};

// "OP NAME: words", with "path escapes from parent" (code escapes) for a name that leaves the folder; the code
// and number come from err.
Error fsError(const std::string& op, const std::string& name, int err);
// True for the error of a name that does not exist (code notFound).
bool isNotExist(const Error& err);

}  // namespace torvane
