#pragma once
// Reading files whole in tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/fs/root_dir.h"
#include "base/result.h"

namespace torvane::testing {

// The permission bits of the path itself (a link is not followed); 0 when there is nothing there.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a file, making its folders.
inline void spit(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A read that found nothing there (and did not fail in any other way).
template <class T>
bool missing(const Result<T>& r) {
  return !r.ok() && isNotExist(r.error());
}

// A read as its value, or none when nothing is there; a read that failed in any other way fails the test, so it
// never passes for a missing file.
template <class T>
std::optional<T> found(const Result<T>& r) {
  if (r) return *r;
  EXPECT_TRUE(isNotExist(r.error())) << r.error().text();
  return std::nullopt;
}

}  // namespace torvane::testing
