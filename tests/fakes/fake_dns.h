#pragma once
// A stand-in public DNS resolver on loopback, inside the test process: it answers UDP questions of class IN from a
// table of names, with A and AAAA records, a CNAME when a name is told to be an alias, and NXDOMAIN for a name it
// does not know. Its own reading and writing of messages, so the program's client is not checked against itself.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::testing {

class FakeDns {
 public:
  FakeDns();  // throws when no loopback port can be bound
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as the program's resolver setting takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The name's addresses (IPv4 and IPv6 as text); the name is matched without regard to case.
  void set(const std::string& name, std::vector<std::string> addresses);
  // The name answers as an alias of the target: a CNAME, then the target's addresses.
  void alias(const std::string& name, const std::string& target);
  void forget(const std::string& name);
  // Takes every question and answers none.
  void silence(bool on) { silent_ = on; }
  // Answers every question with SERVFAIL.
  void failing(bool on) { failing_ = on; }
  // The names asked so far, lower-cased, with their question type ("A", "AAAA" or the number).
  std::vector<std::string> asked();

 private:
  void serve();
  std::string answer(const std::string& query);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false}, silent_{false}, failing_{false};
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::map<std::string, std::string> aliases_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

}  // namespace torvane::testing
