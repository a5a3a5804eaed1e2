// Chats through the mount of the real program: 1,000 messages written by 10 writers at once (each on its own
// keep-alive connection, into a chat of its own), beside the same files written by 10 threads with plain atomic
// renames; then the chat list of a place with 1,000 chats, beside `ls -l` of its chats folder. The same writes are
// also sent to a handler that only takes the body and answers, on the program's own HTTP server: what the road
// alone costs, one request a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/tokens.h"
#include "base/http/server.h"
#include "cloud/tables.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "support/http_client.h"
#include "support/process.h"

using namespace torvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWriters = 10;
constexpr int kEach = 100;
constexpr int kChats = 1000;
constexpr int kListings = 20;
constexpr int kRounds = 3;

void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string fileName(int64_t ts, const std::string& id) {
  char name[64];
  std::snprintf(name, sizeof name, "%013lld-%s.json", static_cast<long long>(ts), id.c_str());
  return name;
}

std::string messageBody(const std::string& id, int64_t ts) {
  return nlohmann::json{{"id", id}, {"role", "user"}, {"text", "a line of plans, number " + id}, {"ts", ts}}.dump();
}

// One PUT on a kept-alive connection; its status.
int put(testing::Conn& c, const std::string& path, const std::string& body) {
  std::string req = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  testing::Answer a;
  if (!c.send(req) || !c.read(a)) return 0;
  return a.status;
}

// The same file written the plain way: a temporary beside it, then a rename.
void plainPut(const std::string& path, const std::string& body, int n) {
  std::string tmp = path + ".tmp-" + std::to_string(n);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size())) std::exit(1);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chats_mount_bench TORVANE_BINARY\n");
    return 2;
  }
  testing::TempDir dir;
  setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
  initPaths();
  if (makeTables()) return 1;
  setFileKey(std::string(32, 'k'));
  spit(dir.path() + "/data/secret", std::string(32, 'k'));
  for (std::string name : {"ann", "bob"}) {
    spit(accountFile(name), "token-" + name + "\n");
    spit(accountFile(name) + ".email", name + "@mail.example.org\n");
    spit(lineFile(PlaceLoc{name, ""}, ".people"), name + " own\n");
  }
  const std::string notes = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", big = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  if (!startPlace("ann", "notes", notes).ok() || !startPlace("ann", "many", big).ok()) return 1;

  // A place with 1,000 chats, each with one message said to everyone, as the chat store leaves them.
  std::string many = chatsDir("ann", "many");
  int64_t t0 = 1767225600000;
  for (int i = 0; i < kChats; i++) {
    std::string id = "chat-" + std::to_string(i);
    int64_t ts = t0 + i;
    spit(many + "/" + id + "/chat.json",
         nlohmann::json{{"author", "ann"}, {"state", "open"}, {"created", ts}, {"updated", ts}, {"name", id}}.dump());
    spit(many + "/" + id + "/" + fileName(ts, "m" + std::to_string(i)), nlohmann::json{{"id", "m" + std::to_string(i)},
                                                                                       {"author", "ann"},
                                                                                       {"role", "user"},
                                                                                       {"text", "news " + id},
                                                                                       {"ts", ts},
                                                                                       {"to", {"*"}}}
                                                                            .dump());
  }

  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  testing::Program program(fs::absolute(argv[1]).string(), {},
                           {{"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}},
                           dir.path());
  if (program.readLine(20000) != "torvane running on " + addr) {
    std::fprintf(stderr, "the program did not start: %s\n", program.stderrText().c_str());
    return 1;
  }
  std::string key = wordKey("ann", "");
  std::string base = "/" + key + "/" + notes + "/.chats/";

  // The road alone: the program's HTTP server with a handler that reads the body and answers 204.
  auto empty = HttpServer::listen("127.0.0.1:0", [](ResponseWriter& w, Request& r) {
    char buf[16384];
    for (;;) {
      auto got = r.read(buf, sizeof buf);
      if (!got || *got == 0) break;
    }
    w.writeHeader(204);
  });
  if (!empty) return 1;
  (*empty)->serveInBackground();

  // 10 writers at once, each on a connection of its own: path(writer, i) names the file of the i-th message.
  auto timedWrites = [&](const std::function<std::string(int, int)>& path, int at) {
    std::atomic<int> failed{0};
    auto from = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        testing::Conn c(at);
        for (int i = 0; i < kEach; i++) {
          std::string id = "m" + std::to_string(w * kEach + i);
          int code = put(c, path(w, i), messageBody(id, t0 + w * kEach + i));
          if (code < 200 || code >= 300) failed++;
        }
      });
    }
    for (auto& t : writers) t.join();
    if (failed) std::fprintf(stderr, "%d writes failed\n", failed.load());
    return seconds(from);
  };
  auto message = [&](int w, int i) { return fileName(t0 + w * kEach + i, "m" + std::to_string(w * kEach + i)); };

  // The four runs take turns, a few rounds, each round into folders of its own: the machine's load moves them alike.
  std::vector<double> mountTimes, treeTimes, emptyTimes, plainTimes, ratios;
  for (int round = 0; round < kRounds; round++) {
    std::string r = "r" + std::to_string(round);
    // Each writer's chat begins first, outside the timing.
    for (int w = 0; w < kWriters; w++) {
      testing::Conn c(port);
      if (put(c, base + r + "w" + std::to_string(w) + "/chat.json", R"({"name":"plans"})") >= 300) return 1;
    }
    mountTimes.push_back(
        timedWrites([&](int w, int i) { return base + r + "w" + std::to_string(w) + "/" + message(w, i); }, port));
    // The same bodies as plain files of the place's tree, through the same router without the mount.
    treeTimes.push_back(timedWrites(
        [&](int w, int i) { return "/" + key + "/" + notes + "/" + r + "w" + std::to_string(w) + "/" + message(w, i); },
        port));
    emptyTimes.push_back(timedWrites(
        [&](int w, int i) { return base + r + "w" + std::to_string(w) + "/" + message(w, i); }, (*empty)->port()));

    // The same files, the plain way, by as many threads into a folder each.
    std::string plain = dir.path() + "/plain-" + r;
    for (int w = 0; w < kWriters; w++) fs::create_directories(plain + "/w" + std::to_string(w));
    auto from = Clock::now();
    std::vector<std::thread> renamers;
    for (int w = 0; w < kWriters; w++) {
      renamers.emplace_back([&, w] {
        for (int i = 0; i < kEach; i++) {
          std::string id = "m" + std::to_string(w * kEach + i);
          int64_t ts = t0 + w * kEach + i;
          plainPut(plain + "/w" + std::to_string(w) + "/" + fileName(ts, id), messageBody(id, ts), i);
        }
      });
    }
    for (auto& t : renamers) t.join();
    plainTimes.push_back(seconds(from));
    ratios.push_back(plainTimes.back() / mountTimes.back());
  }
  (*empty)->close();
  std::string each;
  for (double r : ratios) each += (each.empty() ? "" : ", ") + std::to_string(r).substr(0, 5);
  double mountTime = median(mountTimes), treeTime = median(treeTimes), emptyTime = median(emptyTimes),
         plainTime = median(plainTimes);
  double total = kWriters * kEach;
  std::printf(
      "chat writes (%d writers, %d each, medians of %d rounds): mount %.0f messages/s (%.3f s), plain atomic "
      "renames %.0f files/s (%.3f s), ratio %.3f (rounds: %s) (target >= 0.3)\n",
      kWriters, kEach, kRounds, total / mountTime, mountTime, total / plainTime, plainTime, plainTime / mountTime,
      each.c_str());
  std::printf(
      "  beside: the same bodies PUT as tree files through the router, %.0f files/s (%.3f s), ratio to the plain "
      "renames %.3f, the mount at %.2f of that\n",
      total / treeTime, treeTime, plainTime / treeTime, treeTime / mountTime);
  std::printf(
      "  beside: the same PUTs to an empty handler on the same HTTP server, %.0f requests/s (%.3f s), ratio to the "
      "plain renames %.3f, the mount at %.2f of that\n",
      total / emptyTime, emptyTime, plainTime / emptyTime, emptyTime / mountTime);

  // The list of 1,000 chats, kListings times on one connection, beside as many runs of `ls -l` of the folder.
  std::string listPath = "/" + key + "/" + big + "/.chats";
  testing::Conn c(port);
  std::string req = "GET " + listPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
  testing::Answer first;
  if (!c.send(req) || !c.read(first) || first.status != 200) return 1;
  size_t rows = nlohmann::json::parse(first.body)["rows"].size();
  std::vector<double> lists, lss;
  for (int i = 0; i < kListings; i++) {
    testing::Answer a;
    auto start = Clock::now();
    if (!c.send(req) || !c.read(a) || a.status != 200) return 1;
    lists.push_back(seconds(start));
    start = Clock::now();
    auto [status, err] = testing::runProgram("/bin/ls", {"-l", many}, {}, dir.path());
    lss.push_back(seconds(start));
    if (status != 0) return 1;
  }
  std::sort(lists.begin(), lists.end());
  std::sort(lss.begin(), lss.end());
  double list = lists[kListings / 2], ls = lss[kListings / 2];
  std::printf("chat list of %zu chats: mount %.1f ms, ls -l %.1f ms (medians of %d), ratio %.2f (target <= 3)\n", rows,
              list * 1000, ls * 1000, kListings, list / ls);
  program.kill();
  return 0;
}
