#include "base/fs/read_whole.h"

#include <fstream>
#include <sstream>

namespace torvane {

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  out = s.str();
  return true;
}

std::string readWhole(const std::string& path) {
  std::string out;
  readWhole(path, out);
  return out;
}

}  // namespace torvane
