/*
 * Measures what each account keeps against the storage limit, and removes temporary files that
 * were left behind. storageUsed counts an account's git data and caches the total by folder;
 * roomOf takes it from the limit. As a body is read through Keeping, RoomLeft::took lowers the
 * request's room and raises the cached total, so other requests see the bytes before the next
 * count. The sweeps go by age, to spare work still under way.
 */
#include "places/room.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs/atomic.h"
#include "base/log.h"
#include "base/settings.h"
#include "places/lines.h"
#include "places/memo.h"
#include "places/repos.h"
#include "places/roles.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

// Never destroyed, so threads may still use it while the process exits.
Memo<int64_t>& usedMemo() {
  static auto* memo = new Memo<int64_t>();
  return *memo;
}

std::string spaceOf(const std::string& owner) { return placeDir(owner, ""); }

// Every file below a ".git" folder of the account, branch working trees skipped.
int64_t countUsed(const std::string& folder) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // A link is not counted, and what it points to is not counted through it.
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (p.filename() == "trees" && p.parent_path().filename() == ".git") it.disable_recursion_pending();
      continue;
    }
    // Working files outside the git folder are free: ROOT/ann/notes/a.txt is passed over,
    // ROOT/ann/notes/.git/HEAD is counted.
    if (p.string().find("/.git/") == std::string::npos) continue;
    // A put's temporary is no one's file yet: its bytes are charged as they arrive.
    if (isPutTemporary(p.filename().string())) continue;
    // A file that goes away during the walk fails here and is left out of the total.
    auto size = it->file_size(ec);
    if (!ec) total += int64_t(size);
    ec.clear();
  }
  return total;
}

void removeOlderThan(const std::string& pattern, std::chrono::system_clock::time_point before) {
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) removeOlder(g.gl_pathv[i], before);
  // Runs after a failed glob as well, which is fine because the struct starts zeroed.
  globfree(&g);
}

// Temporaries of atomic puts are in the folder of their target, in trees and backstages.
void sweepPuts(const std::string& root, std::chrono::system_clock::time_point before) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::string name = p.filename().string();
      // Git's own stores are skipped to save a long walk; the branch trees in the same folder are
      // still searched.
      if ((name == "objects" || name == "refs" || name == "logs") && p.parent_path().filename() == ".git")
        it.disable_recursion_pending();
      continue;
    }
    if (isPutTemporary(p.filename().string())) removeOlder(p.string(), before);
  }
}

}  // namespace

int64_t storageLimit() {
  std::string text = setting("TORVANE_STORAGE_LIMIT", "10737418240");
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // The whole text must be a number of 0 or more: "5000" counts, while "10GB" and "-1" fall back
  // to the default of 10 GiB.
  return end && *end == '\0' && v >= 0 ? v : 10737418240LL;
}

int64_t storageUsed(const std::string& owner) {
  std::string folder = spaceOf(owner);
  // An owner that is not a valid name has no folder and so uses nothing.
  if (folder.empty()) return 0;
  return usedMemo().get(
      folder, [](const int64_t&) { return std::chrono::minutes(5); }, [&] { return countUsed(folder); });
}

RoomLeft roomOf(const std::string& owner) {
  RoomLeft r;
  r.owner = owner;
  // The instance place belongs to no account and has no limit.
  if (owner.empty()) return r;
  r.limited = true;
  // Lowering the limit can leave an account over it: 12 used of 10 gives 0, not -2.
  r.left = std::max<int64_t>(0, storageLimit() - storageUsed(owner));
  return r;
}

void RoomLeft::took(int64_t n) {
  if (!limited) return;
  // With 100 left, taking 150 leaves 0, yet the cached use below rises by the full 150.
  left = std::max<int64_t>(0, left - n);
  std::string folder = spaceOf(owner);
  if (!folder.empty()) usedMemo().change(folder, [n](const int64_t& used) { return used + n; });
}

Result<size_t> Keeping::read(char* buf, size_t n) {
  auto got = body_.read(buf, n);
  // Charges the bytes that came, not the n asked for. The read itself refuses nothing when the
  // room runs out, so the reader of the body has to check.
  if (got && *got > 0) room_.took(int64_t(*got));
  return got;
}

int64_t diskFree(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  // Both fields are widened before multiplying, so a large disk doesn't overflow a narrower type.
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

void sweepLeftovers(std::chrono::system_clock::time_point now) {
  std::string tmp = setting("TMPDIR", "/tmp");
  removeOlderThan(tmp + "/torvane-recv-*", now - std::chrono::hours(1));
  // A "*" in glob doesn't match a leading dot, so ".users" is passed over.
  removeOlderThan(reposRoot() + "/*/*/.git/objects/pack/tmp_*", now - std::chrono::hours(24));
  sweepPuts(reposRoot(), now - std::chrono::hours(1));
}

// The latest possible time makes every temporary count as old, one still being written included;
// hence the rule to call it before serving.
void removeLeftPuts() { sweepPuts(reposRoot(), std::chrono::system_clock::time_point::max()); }

}  // namespace torvane
