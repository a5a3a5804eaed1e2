/*
 * Answers DNS questions over UDP from tables the test fills, on a thread that runs until the
 * object is destroyed. serve() takes one datagram at a time and answer() turns it into a whole
 * reply, or into an empty string when nothing is to be sent. The tables and the list of questions
 * are shared with the test's thread under mu_, while the switches for stopping, silence and
 * failure are atomics read without it.
 */
#include "fakes/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace torvane::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void put16(std::string& out, unsigned v) {
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

void put32(std::string& out, unsigned v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// Names are written whole, never compressed: the client must read both forms, and the program's own messages are
// not this code's concern.
std::string wireName(const std::string& name) {
  // Each label goes out behind its length byte and a zero ends the name: "a.bc" becomes 1 'a' 2
  // 'b' 'c' 0. A trailing dot adds no label, since i is then past the end.
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(char(dot - i));
    out += name.substr(i, dot - i);
    i = dot + 1;
  }
  out.push_back(0);
  return out;
}

}  // namespace

FakeDns::FakeDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("fake dns: socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd_);
    throw std::runtime_error("fake dns: bind");
  }
  // The bind left the port at 0, so the kernel chose one, and it has to be read back for port()
  // and address().
  socklen_t len = sizeof at;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDns::~FakeDns() {
  // serve() waits at most 50 ms for a datagram before it looks at the flag again, so the join is
  // short. The socket is closed after it because the thread uses it until then.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeDns::set(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  table_[lower(name)] = std::move(addresses);
}

void FakeDns::alias(const std::string& name, const std::string& target) {
  std::lock_guard lock(mu_);
  aliases_[lower(name)] = lower(target);
}

void FakeDns::forget(const std::string& name) {
  std::lock_guard lock(mu_);
  table_.erase(lower(name));
  aliases_.erase(lower(name));
}

std::vector<std::string> FakeDns::asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

void FakeDns::serve() {
  char buf[2048];
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string reply = answer(std::string(buf, size_t(n)));
    // answer() has already noted the question by now, so asked() shows it even while the server is
    // silent.
    if (reply.empty() || silent_) continue;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string FakeDns::answer(const std::string& q) {
  // One question, its name uncompressed, as every stub resolver asks.
  if (q.size() < 12 || (uint8_t(q[2]) & 0x80)) return "";
  unsigned id = (uint8_t(q[0]) << 8) | uint8_t(q[1]);
  size_t at = 12;
  std::string name;
  while (at < q.size() && q[at] != 0) {
    size_t len = uint8_t(q[at]);
    // A compression pointer has a first byte above 63 and is refused here too. The second test
    // keeps the byte after the label inside the message, as the loop reads it next.
    if (len > 63 || at + 1 + len >= q.size()) return "";
    if (!name.empty()) name += '.';
    name += q.substr(at + 1, len);
    at += 1 + len;
  }
  // at stands on the zero that ends the name: that byte, two of type and two of class make the
  // five.
  if (at + 5 > q.size()) return "";
  std::string question = q.substr(12, at + 5 - 12);
  unsigned type = (uint8_t(q[at + 1]) << 8) | uint8_t(q[at + 2]);
  name = lower(name);

  std::vector<std::string> records;  // each one whole, from its name on
  bool known = false;
  {
    std::lock_guard lock(mu_);
    asked_.push_back(name + " " + (type == 1 ? "A" : type == 28 ? "AAAA" : std::to_string(type)));
    std::string target = name;
    // The limit ends a ring of aliases: with a to b and b to a, eight CNAME records are written
    // and the loop stops.
    for (int hops = 0; hops < 8; hops++) {
      auto a = aliases_.find(target);
      if (a == aliases_.end()) break;
      std::string r = wireName(target);
      put16(r, 5);
      put16(r, 1);
      put32(r, 60);
      std::string data = wireName(a->second);
      put16(r, unsigned(data.size()));
      records.push_back(r + data);
      target = a->second;
      known = true;
    }
    auto it = table_.find(target);
    if (it != table_.end()) {
      known = true;
      for (const auto& address : it->second) {
        unsigned char bytes[16];
        bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
        if (!v4 && inet_pton(AF_INET6, address.c_str(), bytes) != 1) continue;
        // An A question (1) takes only IPv4 and an AAAA question (28) only IPv6. For type 16 and
        // an IPv6 address the first test passes, so the second is needed to drop it.
        if ((type == 1) != v4 || (type != 1 && type != 28)) continue;
        std::string r = wireName(target);
        put16(r, type);
        put16(r, 1);
        put32(r, 60);
        put16(r, v4 ? 4 : 16);
        r.append(reinterpret_cast<char*>(bytes), v4 ? 4 : 16);
        records.push_back(r);
      }
    }
  }
  // A known name without an address of the asked type gets code 0 and no records, not 3. An alias
  // counts as known even if its target has no entry.
  unsigned rcode = failing_ ? 2 : known ? 0 : 3;
  if (rcode != 0) records.clear();
  std::string out;
  put16(out, id);
  put16(out, 0x8180 | rcode);  // a response, recursion desired and available
  put16(out, 1);
  put16(out, unsigned(records.size()));
  put16(out, 0);
  put16(out, 0);
  out += question;
  for (const auto& r : records) out += r;
  return out;
}

}  // namespace torvane::testing
