/*
 * Looks a host name up over UDP at one resolver. lookupHost builds an A and an AAAA query, sends
 * both on one connected socket and collects datagrams until both are answered or time runs out.
 * Each datagram goes through dns::parse and is matched to its query, then addressesOf picks the
 * addresses along the chain of aliases. Datagrams that do not parse or match are dropped and the
 * wait goes on. The message code in dns keeps no state and touches no socket.
 */
#include "base/dns/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "base/fs/unique_fd.h"
#include "base/text/strings.h"

namespace torvane {
namespace dns {
namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

// The caller must have checked that two bytes are left at the offset. The casts keep a byte of
// 0x80 or more from turning negative.
uint16_t get16(std::string_view b, size_t at) { return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])); }

// A name at the offset, compression pointers followed; at moves past the name as written there.
Result<std::string> readName(std::string_view b, size_t& at) {
  std::string name;
  size_t pos = at;
  bool jumped = false;
  // Every pointer must go back, so a name can't loop; the count is a second guard.
  for (int hops = 0; hops < 128; hops++) {
    if (pos >= b.size()) return Error("dns: name cut short");
    uint8_t len = uint8_t(b[pos]);
    if (len == 0) {
      // Once a pointer was followed, at already stands behind that pointer, where the record goes
      // on; the end found at the target must not move it.
      if (!jumped) at = pos + 1;
      return lowerASCII(name);
    }
    // Two set top bits mark a pointer, and the other 14 bits are an offset from the message's
    // start: the bytes c0 0c give 12, the first byte after the header.
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= b.size()) return Error("dns: name cut short");
      size_t target = ((len & 0x3f) << 8) | uint8_t(b[pos + 1]);
      if (target >= pos) return Error("dns: a name points forward");
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // Lengths of 64 to 191 have just one of the top bits set and are neither a label nor a
    // pointer.
    if (len > 63 || pos + 1 + len > b.size()) return Error("dns: name cut short");
    if (!name.empty()) name += '.';
    name.append(b.substr(pos + 1, len));
    if (name.size() > 255) return Error("dns: name too long");
    pos += 1 + len;
  }
  return Error("dns: name loops");
}

// Reads 16 bytes for AF_INET6 and 4 otherwise; parse checks the record's length before it calls
// this.
std::string addressText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  // The bytes sit anywhere in the message: copied out first, as the address types want their alignment.
  in6_addr v6{};
  in_addr v4{};
  if (family == AF_INET6) {
    std::memcpy(&v6, bytes, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // A v4 address in v6 form is the v4 address.
      std::memcpy(&v4, reinterpret_cast<const char*>(&v6) + 12, sizeof v4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
  } else {
    std::memcpy(&v4, bytes, sizeof v4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::string query(uint16_t id, const std::string& name, int type) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  // 253 characters take 255 bytes in the message, the limit for a name: each dot becomes a length
  // byte, and one more goes before the first label and a zero after the last.
  if (n.empty() || n.size() > 253) return "";
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // a standard query, recursion desired
  // One question, and no records in the three other sections.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (auto label : splitOn(n, '.')) {
    // An empty label, as in "a..b", would be written as the zero that ends the name, and a length
    // above 63 would run into the pointer bits. "ab.c" is written as 2, a, b, 1, c, 0.
    if (label.empty() || label.size() > 63) return "";
    out.push_back(char(label.size()));
    out.append(label);
  }
  out.push_back(0);
  put16(out, uint16_t(type));
  put16(out, 1);  // IN
  return out;
}

// Walks the header, the questions and the answers in order, with at as the one position they
// share; what follows the answers is not read.
Result<Message> parse(std::string_view b) {
  if (b.size() < 12) return Error("dns: message cut short");
  Message m;
  m.id = get16(b, 0);
  uint16_t flags = get16(b, 2);
  m.response = flags & 0x8000;
  m.truncated = flags & 0x0200;
  m.rcode = flags & 0x000f;
  uint16_t questions = get16(b, 4), answers = get16(b, 6);
  size_t at = 12;
  for (uint16_t i = 0; i < questions; i++) {
    auto name = readName(b, at);
    if (!name) return name.error();
    if (at + 4 > b.size()) return Error("dns: question cut short");
    // Further questions are not kept, but must be walked to find where the answers begin.
    if (i == 0) {
      m.question = *name;
      m.questionType = get16(b, at);
    }
    at += 4;
  }
  for (uint16_t i = 0; i < answers; i++) {
    auto name = readName(b, at);
    if (!name) return name.error();
    // Ten fixed bytes follow the name: type, class, a four-byte time to live, and the data's
    // length at offset 8.
    if (at + 10 > b.size()) return Error("dns: answer cut short");
    Record r;
    r.name = *name;
    r.type = get16(b, at);
    uint16_t klass = get16(b, at + 2);
    uint16_t length = get16(b, at + 8);
    at += 10;
    if (at + length > b.size()) return Error("dns: answer cut short");
    if (klass != 1) {
      at += length;
      continue;
    }
    if (r.type == typeA && length == 4) {
      r.data = addressText(AF_INET, b.data() + at);
    } else if (r.type == typeAAAA && length == 16) {
      r.data = addressText(AF_INET6, b.data() + at);
    } else if (r.type == typeCNAME) {
      // The target may point back into the message, so it is read from the whole of it, with a
      // copy of the position; at itself moves by the record's stated length.
      size_t inner = at;
      auto target = readName(b, inner);
      if (!target) return target.error();
      r.data = *target;
    } else {
      r.data = std::string(b.substr(at, length));
    }
    at += length;
    m.answers.push_back(std::move(r));
  }
  return m;
}

}  // namespace dns

namespace {

struct Server {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Server> serverAddress(const std::string& text) {
  std::string host = text, port = "53";
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return Error("dns: bad resolver address " + text);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Error("dns: bad resolver address " + text);
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    port = host.substr(host.find(':') + 1);
    host = host.substr(0, host.find(':'));
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // strtol stops at the first character that is no digit, so "53x" leaves end on the x and is
  // refused.
  if (port.empty() || *end != 0 || p <= 0 || p > 65535) return Error("dns: bad resolver port in " + text);
  Server s;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(p));
    s.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(p));
    s.len = sizeof *v6;
  } else {
    return Error("dns: the resolver must be an address, not " + text);
  }
  return s;
}

uint16_t randomID() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) id = uint16_t(Clock::now().time_since_epoch().count());
  return id;
}

// The addresses that answer the name: its own records and those of the names it is an alias of.
std::vector<std::string> addressesOf(const dns::Message& m, int type) {
  std::set<std::string> names{m.question};
  // Aliases may come in any order, so the passes repeat until one adds no name. Asked for a, with
  // b to c listed before a to b, the first pass adds b and the second c. A name already in the set
  // does not count as growth, so aliases in a circle end too.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : m.answers)
      if (r.type == dns::typeCNAME && names.count(r.name) && names.insert(r.data).second) grew = true;
  }
  std::vector<std::string> out;
  for (const auto& r : m.answers)
    if (r.type == type && names.count(r.name)) out.push_back(r.data);
  return out;
}

}  // namespace

Result<std::vector<std::string>> FixedResolver::lookupHost(const std::string& rawName, Clock::duration limit) const {
  auto deadline = Clock::now() + limit;
  // parse gives names in lower case without a final dot, and the answer's question is compared
  // with this one below.
  std::string name = lowerASCII(rawName);
  if (!name.empty() && name.back() == '.') name.pop_back();
  auto server = serverAddress(server_);
  if (!server) return server.error();
  // Non-blocking, as a datagram that poll announced can still be dropped before recv, which would
  // then wait past the deadline.
  UniqueFd fd(::socket(server->addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::fromErrno(errno, "dns: socket");
  // A connected socket takes answers from the resolver alone.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server->addr), server->len) != 0)
    return Error::fromErrno(errno, "dns: connect");

  // One query and its outcome. done means answered, even with an error code; bytes is kept so that
  // a resend carries the same id and a late answer to the first send still counts.
  struct Asked {
    int type = 0;
    uint16_t id = 0;
    std::string bytes;
    bool done = false;
    std::vector<std::string> found;
    std::optional<Error> failed;
  };
  std::vector<Asked> asked;
  for (int type : {dns::typeA, dns::typeAAAA}) {
    uint16_t id = randomID();
    std::string q = dns::query(id, name, type);
    if (q.empty()) return Error("dns: " + rawName + " is no host name");
    Asked a;
    a.type = type;
    a.id = id;
    a.bytes = std::move(q);
    asked.push_back(std::move(a));
  }
  // A refused port shows up as the error of a later send or receive, the resolver's ICMP answer.
  auto sendAll = [&]() -> Err {
    // A full send buffer is treated like a datagram lost on the way, not as a failure.
    for (auto& a : asked)
      if (!a.done && ::send(fd.get(), a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
        return Error::fromErrno(errno, "dns: no answer from the resolver");
    return std::nullopt;
  };
  if (auto err = sendAll()) return *err;
  // One more try halfway, for a question or an answer lost on the way.
  auto resend = Clock::now() + limit / 2;
  bool resent = false;
  char buf[4096];
  for (;;) {
    bool pending = false;
    for (const auto& a : asked) pending = pending || !a.done;
    if (!pending) break;
    auto now = Clock::now();
    if (now >= deadline) break;
    auto until = resent ? deadline : std::min(deadline, resend);
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    pollfd p{fd.get(), POLLIN, 0};
    int got = ::poll(&p, 1, ms);
    if (got < 0 && errno != EINTR) return Error::fromErrno(errno, "dns: poll");
    if (got <= 0) {
      // A signal can end the poll early as well, so the clock decides whether the resend is due.
      if (!resent && Clock::now() >= resend) {
        resent = true;
        if (auto err = sendAll()) return *err;
      }
      continue;
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::fromErrno(errno, "dns: no answer from the resolver");
    }
    auto m = dns::parse(std::string_view(buf, size_t(n)));
    if (!m || !m->response) continue;
    for (auto& a : asked) {
      // The two ids are drawn separately and may be equal, so the type is compared too. A second
      // answer after a resend finds done set and is dropped.
      if (a.done || m->id != a.id || m->question != name || m->questionType != a.type) continue;
      a.done = true;
      // Done with nothing found and no failure: a name that does not exist ends as an empty list.
      if (m->rcode == dns::rcodeNameError) break;
      if (m->rcode != 0) {
        a.failed = Error("dns: the resolver answered code " + std::to_string(m->rcode));
        break;
      }
      a.found = addressesOf(*m, a.type);
      break;
    }
  }
  std::vector<std::string> out;
  std::optional<Error> failed;
  for (const auto& a : asked) {
    out.insert(out.end(), a.found.begin(), a.found.end());
    if (a.failed) failed = a.failed;
    else if (!a.done) failed = Error("dns: no answer for " + rawName + " in time", ErrorCode::deadline);
  }
  // Addresses of one kind are an answer even when the other question went unanswered.
  if (!out.empty() || !failed) return out;
  // Reached with no address at all and at least one query failed or unanswered, even if the other
  // was answered with none.
  return *failed;
}

}  // namespace torvane
