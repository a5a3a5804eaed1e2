#pragma once
// Atomic writes: the bytes go to a temporary ".zull-put-" plus 8 hex digits in the target's folder, get their mode
// set exactly, and are renamed onto the name, so a reader sees the old file or the new one, never half of one.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs/root_dir.h"
#include "base/http/request.h"
#include "base/result.h"

namespace torvane {

// The temporaries' prefix. A failed put removes its own; the hourly sweep takes those a killed process left.
inline constexpr std::string_view kPutPrefix = ".zull-put-";
// The path's last element is a put's temporary.
inline bool isPutTemporary(std::string_view path) {
  size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).rfind(kPutPrefix, 0) == 0;
}

// A put in two steps, for a body that takes its time: the bytes go to the temporary first, and the rename comes
// later, or never. Dropped before it lands, it removes its temporary. Moves hand the temporary on.
class Spool {
 public:
  // Makes the temporary beside name (folders made on the way, 0755); the platform's error when it can't.
  static Result<Spool> make(const RootDir& dir, const std::string& name, mode_t mode);

  Spool(Spool&& o) noexcept;
  Spool& operator=(Spool&& o) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Everything read from r, then the mode. On failure the temporary goes: a refusal of the reader (no room left)
  // passes as it is, anything else is "could not keep".
  Err take(BodyReader& r);
  // Renames what was taken onto the name; on failure the temporary goes, and the answer is "could not keep" with
  // the system's reason when the rename had one.
  Err land();

 private:
  Spool(const RootDir& dir, std::string tmp, std::string name, UniqueFd fd, mode_t mode)
      : dir_(dir), tmp_(std::move(tmp)), name_(std::move(name)), fd_(std::move(fd)), mode_(mode) {}
  void drop() noexcept;

  std::optional<RootDir> dir_;
  std::string tmp_, name_;
  UniqueFd fd_;
  mode_t mode_ = 0;
  bool taken_ = false;
  bool live_ = true;  // the temporary is there and is this spool's
};

// Writes name (folders made on the way, 0755) inside the confined folder. A temporary that can't be made answers
// the platform's error; a failure after that (the reader, the write, the mode, the rename) removes the temporary
// and answers "could not keep". The target is untouched on any failure. No flush to stable storage: atomicity is
// the rename's.
Err putAt(const RootDir& dir, const std::string& name, BodyReader& r, mode_t mode);
Err putAt(const RootDir& dir, const std::string& name, std::string_view bytes, mode_t mode);

// A plain path's folder and its missing parents, each made 0755; a path the program itself trusts.
void makeFolders(const std::string& dir);

// A plain path: makes the parent folder (0755) when missing and puts through a handle on it. Any failure answers
// "could not keep".
Err writeAtomic(const std::string& path, BodyReader& r, mode_t mode);
Err writeAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Moves the path aside to PATH.old, runs the write, and puts the old file back when the write fails; the ".old"
// copy is removed when it works.
Err replaced(const std::string& path, const std::function<Err()>& write);
// writeAtomic of folder/name through replaced, with the mode's permission bits plus owner read and write. The name
// must be local: not empty, not absolute, no ".." step; otherwise "reaches outside " and the folder.
Err replaceFile(const std::string& folder, const std::string& name, BodyReader& r, mode_t mode);

// Removes the one entry (a file, a link, an empty folder) when it was last modified before t; otherwise, or when
// it can't be examined, nothing.
void removeOlder(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace torvane
