#pragma once
// Reading files whole in tests.
#include <fstream>
#include <iterator>
#include <string>

namespace torvane::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace torvane::testing
