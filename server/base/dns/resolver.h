#pragma once
// A DNS client of the program's own: every question goes over UDP to one fixed resolver, never to the system's
// configured one, so whether a domain points here does not depend on what this machine's resolver believes.
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task/task.h"

namespace torvane {

class FixedResolver {
 public:
  // An IPv4 or IPv6 address, optionally with a port ("1.1.1.1", "127.0.0.1:5353", "[::1]:53"); 53 by default.
  explicit FixedResolver(std::string server) : server_(std::move(server)) {}

  // The name's IPv4 and IPv6 addresses as text (IPv4 answers first), asked together and waited for until the
  // deadline. A name that does not exist gives no addresses and no error; a silent, broken or refusing server,
  // or an answer that is not about the question, an error.
  Result<std::vector<std::string>> lookupHost(const std::string& name, Clock::duration limit) const;

 private:
  std::string server_;
};

// The questions a lookup sends and the answers it reads, apart from the socket so that tests can build and read
// messages directly.
namespace dns {

constexpr int typeA = 1, typeCNAME = 5, typeAAAA = 28;
constexpr int rcodeNameError = 3;

// A recursive query of one name and type in the class IN; empty when the name can't be written as a DNS name.
std::string query(uint16_t id, const std::string& name, int type);

struct Record {
  std::string name;  // lower-cased, without the final "."
  int type = 0;
  std::string data;  // the address as text for A and AAAA, the target name for CNAME, the raw bytes otherwise
};
struct Message {
  uint16_t id = 0;
  bool response = false, truncated = false;
  int rcode = 0;
  std::string question;  // the first question's name
  int questionType = 0;
  std::vector<Record> answers;
};
// Reads a message; an error for one that is cut short or whose names loop.
Result<Message> parse(std::string_view bytes);

}  // namespace dns

}  // namespace torvane
