#pragma once
// What stands at a path, asked without opening it.
#include <sys/stat.h>

#include <string>

namespace torvane {

// Anything stands at the path, a dangling link included.
inline bool pathThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder stands at the path, or a link to one.
inline bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace torvane
