#pragma once
// A loopback connection opened by another user of this computer: a child becomes nobody, opens the socket and
// connects, then hands the socket back, so the test drives it while the system still names nobody its owner.
// Only root can make one.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/fs/unique_fd.h"
#include "support/tls_client.h"

namespace torvane::testing {

constexpr uid_t kNobody = 65534;

// One byte beside room for one descriptor, as a socket hands a descriptor on.
struct FdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Connected to 127.0.0.1 at the port; invalid when it could not be made.
inline UniqueFd dialAsNobody(int port) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return UniqueFd();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork: the socket is made once the child is nobody, so it is nobody's.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    FdMessage sent;
    cmsghdr* c = CMSG_FIRSTHDR(&sent.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    _exit(::sendmsg(pair[1], &sent.m, MSG_NOSIGNAL) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  UniqueFd got;
  if (pid > 0) {
    FdMessage message;
    if (::recvmsg(pair[0], &message.m, MSG_CMSG_CLOEXEC) == 1) {
      cmsghdr* c = CMSG_FIRSTHDR(&message.m);
      if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        got.reset(fd);
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pair[0]);
  return got;
}

// The bytes sent on a connection of nobody's: all the port sends back until it closes (within ten seconds), and
// whether it closed.
inline std::string askAsNobody(int port, const std::string& bytes, bool& closed) {
  closed = false;
  UniqueFd fd = dialAsNobody(port);
  if (!fd) return "no connection of nobody's could be made";
  (void)!::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return readToClose(fd.get(), 10000, closed);
}

}  // namespace torvane::testing
