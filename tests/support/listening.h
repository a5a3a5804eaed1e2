#pragma once
// A loopback port that something listens on, for as long as the object lives, with nothing serving it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "base/fs/unique_fd.h"

namespace torvane::testing {

struct Listening {
  UniqueFd fd;
  int port = 0;
  Listening() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string at() const { return "127.0.0.1:" + std::to_string(port); }
  // Takes the next connection; `from` is its caller's end.
  UniqueFd accept(std::string& from) {
    sockaddr_in p{};
    socklen_t len = sizeof p;
    UniqueFd got(::accept4(fd.get(), reinterpret_cast<sockaddr*>(&p), &len, SOCK_CLOEXEC));
    from = "127.0.0.1:" + std::to_string(ntohs(p.sin_port));
    return got;
  }
};

}  // namespace torvane::testing
