#pragma once
// Whose is the other end of a loopback connection: the system's tables of TCP sockets name each socket's owner,
// so a caller is known by the user that opened its socket, not by anything it says.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// One end of a TCP connection: the address as IPv6 (IPv4 ones mapped) and the port.
struct TcpEnd {
  std::array<unsigned char, 16> addr{};
  uint16_t port = 0;
  bool operator==(const TcpEnd&) const = default;
};

// "1.2.3.4:80", "[::1]:80" or a URL's authority of that form; none for anything else.
std::optional<TcpEnd> tcpEnd(std::string_view hostPort);

// The user owning the socket of a /proc/net/tcp or tcp6 table whose own end is `own` and whose other end is
// `other`; none when the table has no such socket held open by a process (a closed one's user is not told).
std::optional<uid_t> socketOwner(std::string_view table, const TcpEnd& own, const TcpEnd& other);

// The connection that reached us at `ours` from `peer` (each "host:port") was opened by a socket of this
// process's own user. False when either end does not read or the socket is not found.
bool peerIsOurs(const std::string& peer, const std::string& ours);
// The same for the TCP connection on the socket `fd`, by its two ends.
bool peerIsOursAt(int fd);

}  // namespace torvane
