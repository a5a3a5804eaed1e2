#include "machine/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs/read_whole.h"
#include "base/fs/unique_fd.h"
#include "base/text/strings.h"

namespace torvane {
namespace {

// A whole unsigned number of the base, nothing before or after it.
template <class N>
std::optional<N> number(std::string_view s, int base) {
  N v{};
  auto [at, err] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || err != std::errc() || at != s.data() + s.size()) return std::nullopt;
  return v;
}

void mapV4(TcpEnd& e, const unsigned char v4[4]) {
  e.addr = {};
  e.addr[10] = e.addr[11] = 0xff;
  memcpy(e.addr.data() + 12, v4, 4);
}

// An end as the tables write it: the address as words of 32 bits in the machine's own byte order, in hex, then
// ":" and the port in hex.
std::optional<TcpEnd> tableEnd(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, colon);
  auto port = number<uint16_t>(s.substr(colon + 1), 16);
  if (!port || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
  unsigned char bytes[16];
  for (size_t i = 0; i < addr.size() / 8; i++) {
    auto word = number<uint32_t>(addr.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    memcpy(bytes + i * 4, &*word, 4);
  }
  TcpEnd e;
  if (addr.size() == 8) mapV4(e, bytes);
  else memcpy(e.addr.data(), bytes, 16);
  e.port = *port;
  return e;
}

// An end of a socket as the system gives it.
std::optional<TcpEnd> sockEnd(const sockaddr_storage& a) {
  TcpEnd e;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    mapV4(e, reinterpret_cast<const unsigned char*>(&v4.sin_addr));
    e.port = ntohs(v4.sin_port);
    return e;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    memcpy(e.addr.data(), &v6.sin6_addr, 16);
    e.port = ntohs(v6.sin6_port);
    return e;
  }
  return std::nullopt;
}

bool isV4(const TcpEnd& e) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(e.addr.data(), mapped, 12) == 0;
}

// What the system's socket diagnostics say of the one socket whose own end is `own` and whose other end is
// `other`: its owner, or none when there is no such socket held open. Asked by its ends, so the answer costs the
// same however many sockets the machine has, where the tables are written out whole. False when the system does
// not answer such questions.
bool diagOwner(const TcpEnd& own, const TcpEnd& other, std::optional<uid_t>& owner) {
  owner.reset();
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return false;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  inet_diag_req_v2& r = ask.req;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(own.port);
  r.id.idiag_dport = htons(other.port);
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (isV4(own) && isV4(other)) {
    r.sdiag_family = AF_INET;
    memcpy(r.id.idiag_src, own.addr.data() + 12, 4);
    memcpy(r.id.idiag_dst, other.addr.data() + 12, 4);
  } else {
    r.sdiag_family = AF_INET6;
    memcpy(r.id.idiag_src, own.addr.data(), 16);
    memcpy(r.id.idiag_dst, other.addr.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask)
    return false;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < ssize_t(sizeof(nlmsghdr))) return false;
  auto* head = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(head, size_t(n))) return false;
  if (head->nlmsg_type == NLMSG_ERROR) {
    if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
    // No such socket is an answer; anything else (no diagnostics for TCP here) is not.
    return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(head))->error == -ENOENT;
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
  auto* got = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(head));
  // As in the tables: a socket no process holds has no inode, and its user is not told.
  if (got->idiag_inode != 0) owner = got->idiag_uid;
  return true;
}

// The caller's socket is the one whose own end is the caller and whose other end is us.
bool ownedByUs(const TcpEnd& from, const TcpEnd& at) {
  std::optional<uid_t> owner;
  if (diagOwner(from, at, owner)) return owner && *owner == geteuid();
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string table;
    if (!readWhole(name, table)) continue;
    if (auto uid = socketOwner(table, from, at)) return *uid == geteuid();
  }
  return false;
}

}  // namespace

std::optional<TcpEnd> tcpEnd(std::string_view hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(hostPort.substr(0, colon));
  auto port = number<uint16_t>(hostPort.substr(colon + 1), 10);
  if (!port) return std::nullopt;
  TcpEnd e;
  e.port = *port;
  unsigned char bytes[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) != 1) return std::nullopt;
    memcpy(e.addr.data(), bytes, 16);
  } else if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    mapV4(e, bytes);
  } else {
    return std::nullopt;
  }
  return e;
}

std::optional<uid_t> socketOwner(std::string_view table, const TcpEnd& own, const TcpEnd& other) {
  for (std::string_view line : splitOn(table, '\n')) {
    std::vector<std::string_view> f;
    for (std::string_view w : splitOn(line, ' '))
      if (!w.empty()) f.push_back(w);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode, ...
    if (f.size() < 10) continue;
    auto local = tableEnd(f[1]);
    auto remote = tableEnd(f[2]);
    if (!local || !remote || !(*local == own) || !(*remote == other)) continue;
    // A socket no process holds any more (closed, or waiting out its close) has no inode, and its user reads 0
    // whoever made it.
    if (f[9] == "0") continue;
    if (auto uid = number<uid_t>(f[7], 10)) return uid;
  }
  return std::nullopt;
}

bool peerIsOurs(const std::string& peer, const std::string& ours) {
  auto from = tcpEnd(peer);
  auto at = tcpEnd(ours);
  return from && at && ownedByUs(*from, *at);
}

bool peerIsOursAt(int fd) {
  sockaddr_storage peer{}, own{};
  socklen_t peerLen = sizeof peer, ownLen = sizeof own;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0)
    return false;
  auto from = sockEnd(peer);
  auto at = sockEnd(own);
  return from && at && ownedByUs(*from, *at);
}

}  // namespace torvane
