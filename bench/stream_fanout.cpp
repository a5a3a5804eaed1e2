// 2,000 event-stream clients on one key over loopback, 200 events emitted: the time
// from emit to arrival at the last client (median and 99th percentile), and the
// server's resident memory per open stream. The clients run in a child process so
// that the server's memory is its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "live/events.h"

using namespace torvane;

constexpr int kClients = 2000;
constexpr int kEvents = 200;

// The monotonic clock is one for the whole machine, so a time stamped by the server process can be
// subtracted from one taken in the child, and setting the wall clock does not disturb it.
static int64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Finds the VmRSS line and reads the number after its six-character label; atol skips the blanks
// between them. Without such a line the answer is 0.
static long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

// The child: opens every stream, then records when each event reaches each client.
static int clients(int port, int readyFd, int resultFd) {
  int ep = epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> bufs(kClients);
  for (int i = 0; i < kClients; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    const char req[] = "GET /s/bench HTTP/1.1\r\nHost: b\r\nAccept: text/event-stream\r\n\r\n";
    if (write(fd, req, sizeof req - 1) < 0) return 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  // The greeting on every stream means all have joined.
  int greeted = 0;
  std::vector<int> seen(kClients, 0);
  // Events are numbered from 1 to 200 and index these directly, hence one extra entry; entry 0
  // stays unused.
  std::vector<int64_t> lastArrival(kEvents + 1, 0), sentAt(kEvents + 1, 0);
  int total = 0;
  bool told = false;
  epoll_event evs[256];
  // Ends once all 400,000 deliveries are in. Ten seconds without a readable stream end it too, so
  // lost events give a smaller count in the report and not a hang.
  while (total < kClients * kEvents) {
    // The single byte lets the parent start emitting. If the greetings never all come, the child
    // exits without it and the parent's read meets the end of the pipe.
    if (!told && greeted == kClients) {
      char c = 1;
      if (write(readyFd, &c, 1) != 1) return 1;
      told = true;
    }
    int n = epoll_wait(ep, evs, 256, 10000);
    if (n <= 0) break;
    // One time serves the whole batch, so the time spent parsing earlier streams in it is not
    // counted as delay of the later ones.
    int64_t now = nowNanos();
    for (int k = 0; k < n; k++) {
      int i = int(evs[k].data.u32);
      char b[65536];
      // The sockets block, but epoll has just reported this one readable, so one read returns at
      // once. It is level-triggered: bytes beyond the buffer are reported again by the next wait.
      ssize_t got = read(fds[i], b, sizeof b);
      if (got <= 0) continue;
      std::string& buf = bufs[i];
      buf.append(b, size_t(got));
      size_t at;
      // A read can end inside a record or hold several. Complete ones are taken off the front,
      // along with the lines before their data, and an unfinished one stays in the buffer for the
      // next read.
      while ((at = buf.find("data: {")) != std::string::npos) {
        size_t end = buf.find("}\n\n", at);
        if (end == std::string::npos) break;
        std::string rec = buf.substr(at, end - at);
        buf.erase(0, end + 3);
        if (rec.find("\"connected\"") != std::string::npos) {
          greeted++;
          continue;
        }
        size_t s = rec.find("\"n\":");
        size_t t = rec.find("\"t\":");
        if (s == std::string::npos || t == std::string::npos) continue;
        int e = atoi(rec.c_str() + s + 4);
        if (e < 1 || e > kEvents) continue;
        sentAt[e] = atoll(rec.c_str() + t + 4);
        lastArrival[e] = std::max(lastArrival[e], now);
        seen[i]++;
        total++;
      }
    }
  }
  std::vector<double> ms;
  for (int e = 1; e <= kEvents; e++)
    if (sentAt[e] && lastArrival[e]) ms.push_back(double(lastArrival[e] - sentAt[e]) / 1e6);
  std::sort(ms.begin(), ms.end());
  std::string out = "events " + std::to_string(ms.size()) + " of " + std::to_string(kEvents) + ", deliveries " +
                    std::to_string(total) + " of " + std::to_string(kClients * kEvents);
  // With all 200 events measured, the median is the sorted value at index 100 and the 99th
  // percentile the one at index 198.
  if (!ms.empty()) {
    char line[200];
    snprintf(line, sizeof line, "; emit to last client: median %.2f ms, p99 %.2f ms (target p99 < 50 ms)",
             ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
    out += line;
  }
  if (write(resultFd, out.data(), out.size()) < 0) return 1;
  return 0;
}

int main() {
  // Parent and child each hold one socket per client, 2,000 on either side. The limit is raised
  // before the fork so that the child inherits it.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  auto mux = std::make_shared<Mux>();
  mux->handle("GET /s/{key}", [](ResponseWriter& w, Request& r) { serveStream(w, r, r.pathValue("key"), "", ""); });
  auto server = HttpServer::listen("127.0.0.1:0", [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); });
  if (!server) {
    fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  (*server)->serveInBackground();
  int port = (*server)->port();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The baseline is taken with the server running and no client connected, so the later difference
  // covers the streams alone.
  long before = rssKiB();
  int ready[2], result[2];
  if (pipe(ready) != 0 || pipe(result) != 0) return 1;
  pid_t pid = fork();
  // _exit skips the exit handlers and the buffered output that the child has copied from the
  // parent.
  if (pid == 0) _exit(clients(port, ready[1], result[1]));
  // The parent must drop its own write ends: otherwise neither the read of the ready byte nor the
  // loop that collects the report would see the end of the pipe when the child is gone.
  close(ready[1]);
  close(result[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) {
    fprintf(stderr, "clients did not all connect\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssKiB();
  for (int e = 1; e <= kEvents; e++) {
    emit("bench", "tree", {{"n", e}, {"t", nowNanos()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string report;
  char b[4096];
  ssize_t n;
  while ((n = read(result[0], b, sizeof b)) > 0) report.append(b, size_t(n));
  waitpid(pid, nullptr, 0);
  printf("stream fan-out, %d clients: %s\n", kClients, report.c_str());
  printf("stream memory: %.1f KiB resident per open stream (target < 64 KiB)\n", double(after - before) / kClients);
  return 0;
}
