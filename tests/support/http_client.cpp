#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace torvane::testing {

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Conn::Conn(int port) : fd_(dial(port)) {}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

bool Conn::fill(int timeoutMs) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char b[65536];
  ssize_t n = ::recv(fd_, b, sizeof b, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(b, size_t(n));
  return true;
}

bool Conn::readLine(std::string& line, int timeoutMs) {
  for (;;) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return true;
    }
    if (!fill(timeoutMs)) return false;
  }
}

bool Conn::readN(size_t n, std::string& out, int timeoutMs) {
  while (buf_.size() < n)
    if (!fill(timeoutMs)) return false;
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

bool Conn::read(Answer& a, bool head, int timeoutMs) {
  a = Answer();
  std::string line;
  do {
    if (!readLine(a.statusLine, timeoutMs)) return false;
    a.status = atoi(a.statusLine.c_str() + 9);
    a.headers.clear();
    for (;;) {
      if (!readLine(line, timeoutMs)) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string k = line.substr(0, colon);
      for (char& c : k) c = char(tolower((unsigned char)c));
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      a.headers.emplace(k, v);
    }
  } while (a.status == 100);
  if (head || a.status == 204 || a.status == 304) return true;
  if (a.header("transfer-encoding") == "chunked") {
    a.chunked = true;
    for (;;) {
      if (!readLine(line, timeoutMs)) return false;
      size_t n = strtoul(line.c_str(), nullptr, 16);
      if (n == 0) {
        readLine(line, timeoutMs);
        return true;
      }
      if (!readN(n, a.body, timeoutMs)) return false;
      readLine(line, timeoutMs);
    }
  }
  if (a.has("content-length"))
    return readN(strtoul(a.header("content-length").c_str(), nullptr, 10), a.body, timeoutMs);
  while (fill(timeoutMs)) {
  }
  a.body += buf_;
  buf_.clear();
  return true;
}

std::string Conn::readSome(int timeoutMs) {
  if (buf_.empty()) fill(timeoutMs);
  std::string out = buf_;
  buf_.clear();
  return out;
}

bool Conn::closedWithin(int timeoutMs) {
  while (!eof_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) eof_ = true;
  }
  return true;
}

Answer fetch(int port, const std::string& method, const std::string& path, const std::string& extraHeaders,
             const std::string& body) {
  Conn c(port);
  Answer a;
  // A Host among the extra headers stands in for the loopback one.
  bool host = extraHeaders.rfind("Host: ", 0) == 0 || extraHeaders.find("\r\nHost: ") != std::string::npos;
  std::string req = method + " " + path + " HTTP/1.1\r\n" + (host ? "" : "Host: 127.0.0.1\r\n") +
                    "Connection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (c.ok() && c.send(req)) c.read(a, method == "HEAD");
  return a;
}

namespace {

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A port the kernel leaves alone: one the kernel hands out for port 0 or for an outgoing connection (curl, git,
// a pool's socket) can be taken by someone else between here and the program's bind. So the port is drawn from
// outside the ephemeral range, and held for this process's life by a lock on a file named after it, which every
// test process (the browser harness too) takes before it uses a port: no two test processes share one.
int freePort() {
  static std::mutex lock;
  static std::mt19937 draw(std::random_device{}() ^ unsigned(::getpid()));
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  // The browser harness draws from the last 2,000 ports below the kernel's range, these tests from the rest.
  std::pair<int, int> range = low > 14000 ? std::pair{10000, low - 2001} : std::pair{high + 1, 63535};
  if (range.first > range.second) range = {10000, 28000};
  std::string dir = "/tmp/torvane-test-ports";
  ::mkdir(dir.c_str(), 01777);
  std::lock_guard hold(lock);
  std::uniform_int_distribution<int> pick(range.first, range.second);
  for (int i = 0; i < 1000; i++) {
    int port = pick(draw);
    int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Kept open, and so locked, until the process ends; a lock this process already holds fails too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;
  }
  return 0;
}

bool raiseOwnLimit(unsigned long want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace torvane::testing
