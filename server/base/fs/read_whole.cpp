#include "base/fs/read_whole.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace torvane {

bool readWhole(const std::string& path, std::string& out) {
  // Read with plain calls: a stream's set-up costs more than the small files read here. As a stream did, only a
  // file that won't open is a failure; a read that fails keeps what came before it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string got;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fd);
  out = std::move(got);
  return true;
}

std::string readWhole(const std::string& path) {
  std::string out;
  readWhole(path, out);
  return out;
}

}  // namespace torvane
