// The machine port's listener alone, serving one file at every path, plain and over TLS on one loopback port, for
// 17-machine-port to measure the road of a file through the listener before the machine's own routes answer one.
// Usage: machine_port_file FILE; prints the port, then serves until it is killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "base/http/content.h"
#include "base/http/server.h"
#include "machine/listener.h"

using namespace torvane;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: machine_port_file FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string file = argv[1];
  auto server = listenOwn(
      "127.0.0.1:0",
      [file](ResponseWriter& w, Request& r) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
          if (fd >= 0) ::close(fd);
          return httpError(w, "no file", 500);
        }
        FdContent content(fd, int64_t(st.st_size));
        serveContent(w, r, file, content, st.st_mtime);
        ::close(fd);
      },
      Deadlines());
  if (!server) {
    fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  printf("%u\n", unsigned((*server)->port()));
  fflush(stdout);
  (*server)->serve();
  return 0;
}
