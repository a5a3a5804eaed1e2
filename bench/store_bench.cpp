// The disk store beside the programs people compare it with: listing a folder of 10,000 files for a reader with the
// role view against `ls -l` of the same folder, and 1,000 atomic puts of 4 KiB against `cp` of the same files.
// Everything happens in a fresh temporary folder that is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_files.h"
#include "cloud/tables.h"
#include "places/disk_store.h"
#include "places/dot_rules.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "protocol/names.h"

extern char** environ;

using namespace torvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kPuts = 1000;
constexpr size_t kPutSize = 4096;
constexpr int kRounds = 15;

static double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program with its output thrown away; the wall time in ms, or -1 when it failed.
static double timed(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = msSince(t);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

int main() {
  char tmpl[] = "/tmp/torvane-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string top = tmpl;
  setenv("TORVANE_REPOS_DIR", (top + "/repos").c_str(), 1);
  initPaths();
  if (auto err = makeTables()) {
    fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  auto id = startPlace("ann", "bench");
  if (!id) {
    fprintf(stderr, "store_bench: %s\n", id.error().text().c_str());
    return 1;
  }
  std::string root = placeDir("ann", "bench");

  // A folder of 10,000 small files with mixed names, and a few dot files a viewer does not see.
  std::string many = root + "/many";
  fs::create_directories(many);
  const char* words[] = {"notes", "Chapter", "IMG_", "draft", "report-", "v"};
  for (int i = 0; i < kFiles; i++) {
    std::string name = std::string(words[i % 6]) + std::to_string(i) + (i % 3 ? ".md" : ".png");
    if (i % 1000 == 0) name = "." + name;
    std::ofstream(many + "/" + name) << "bytes " << i;
  }

  DiskStore viewer(root, *id, "bob", PlaceLoc{"ann", "bench"}, "view");
  size_t shown = 0;
  std::vector<double> listMs, lsMs;
  for (int r = 0; r < kRounds; r++) {
    auto t = Clock::now();
    auto rows = viewer.list("many");
    listMs.push_back(msSince(t));
    if (!rows) {
      fprintf(stderr, "store_bench: the listing failed\n");
      return 1;
    }
    shown = rows->size();
    lsMs.push_back(timed({"ls", "-l", many}));
  }

  // 1,000 puts of 4 KiB each, into a fresh folder, beside cp of the same 1,000 files into another.
  std::string body(kPutSize, 'x');
  std::string src = top + "/src";
  fs::create_directories(src);
  for (int i = 0; i < kPuts; i++) std::ofstream(src + "/f" + std::to_string(i) + ".bin") << body;
  DiskStore writer(root, *id, "ann", PlaceLoc{"ann", "bench"}, "own");
  std::vector<double> putMs, cpMs;
  for (int r = 0; r < 3; r++) {
    auto t = Clock::now();
    for (int i = 0; i < kPuts; i++) {
      StringBody b(body);
      if (writer.put("put" + std::to_string(r) + "/f" + std::to_string(i) + ".bin", b)) {
        fprintf(stderr, "store_bench: a put failed\n");
        return 1;
      }
    }
    putMs.push_back(msSince(t) / kPuts);
    cpMs.push_back(timed({"cp", "-r", src, top + "/cp" + std::to_string(r)}) / kPuts);
  }

  double list = median(listMs), ls = median(lsMs), put = median(putMs), cp = median(cpMs);
  printf("store: list of %d files for a viewer (%zu rows): %.2f ms; ls -l: %.2f ms; ratio %.2fx (target 2x)\n", kFiles,
         shown, list, ls, ls > 0 ? list / ls : 0.0);
  printf("store: put of 4 KiB: %.1f us each; cp: %.1f us a file; ratio %.2fx\n", put * 1000, cp * 1000,
         cp > 0 ? put / cp : 0.0);
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
