/*
 * Looks a bare program name up by joining it to each absolute folder of PATH and then of a fixed
 * list, testing the file on disk every time and remembering nothing between calls.
 */
#include "base/proc/found.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"

namespace torvane {
namespace {

// Empty entries are kept, so "/a::/b" gives three; found() drops them.
std::vector<std::string> pathDirs() {
  std::vector<std::string> out;
  std::string path = envText("PATH");
  size_t at = 0;
  for (;;) {
    size_t colon = path.find(':', at);
    out.push_back(path.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

bool executableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A mode bit may belong to another user, so access() also asks about this process.
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> programDirs() {
  std::vector<std::string> out;
  std::string home = envText("HOME");
  if (!home.empty()) {
    out.push_back(home + "/.local/bin");
    out.push_back(home + "/.npm-global/bin");
  }
  out.push_back("/opt/homebrew/bin");
  out.push_back("/usr/local/bin");
  return out;
}

std::string found(const std::string& name, const std::function<bool(const std::string& path)>& check) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  for (const auto& list : {pathDirs(), programDirs()}) {
    for (const auto& dir : list) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string p = dir + (dir.back() == '/' ? "" : "/") + name;
      if (!executableFile(p)) continue;
      // Leaves only the inner loop, so a rejection in PATH still lets programDirs() be tried, and
      // check runs at most twice.
      if (check && !check(p)) break;
      return p;
    }
  }
  return "";
}

}  // namespace torvane
