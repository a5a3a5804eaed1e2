// One digest pass over a place with many chats of which 1,000 changed in the last minutes, three readers each
// (the owner, a viewer and an editor, all mailed elsewhere), against the SMTP stand-in that accepts at once. The
// pass is timed on its own (the due pick of every changed chat and the start of each letter's task), then until
// every letter went. Tries go out without the shared 100 ms tick, which in the server holds them to ten a second:
// here the cost of the work itself shows. Run with 10,000 and 100,000 chats and the same 1,000 changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/digests.h"
#include "accounts/letters.h"
#include "accounts/smtp.h"
#include "base/log.h"
#include "base/task/task.h"
#include "cloud/tables.h"
#include "fakes/fake_smtp.h"
#include "places/account_files.h"
#include "places/lines.h"
#include "places/place_repos.h"
#include "places/repos.h"
#include "places/walks.h"

using namespace torvane;
using Clock = std::chrono::steady_clock;

namespace {

void spit(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A chat with one message to everyone, written as the chat store leaves it: chat.json last touched when it was
// updated.
void chat(const std::string& folder, const std::string& id, int64_t updated) {
  std::string dir = folder + "/" + id;
  spit(dir + "/chat.json", nlohmann::json{{"state", "open"}, {"updated", updated}, {"name", "chat " + id}}.dump());
  nlohmann::json m{{"id", "m" + id},          {"author", "eve"}, {"role", "user"},
                   {"text", "news in " + id}, {"ts", updated},   {"to", {"*"}}};
  char name[32];
  std::snprintf(name, sizeof name, "%013lld", static_cast<long long>(updated));
  spit(dir + "/" + name + "-m" + id + ".json", m.dump());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = updated / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (updated % 1000) * 1'000'000;
  utimensat(AT_FDCWD, (dir + "/chat.json").c_str(), times, 0);
}

void run(size_t chats, size_t changed) {
  std::string root = std::filesystem::temp_directory_path() / ("torvane-digests-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  setenv("TORVANE_REPOS_DIR", (root + "/repos").c_str(), 1);
  setenv("TORVANE_SERVICE_DOMAIN", "torvane.test", 1);
  unsetenv("TORVANE_SRC");
  initPaths();
  if (makeTables()) {
    std::fprintf(stderr, "no tables\n");
    std::exit(1);
  }
  for (std::string name : {"ann", "bob", "carl", "eve"}) {
    spit(accountFile(name), "token-" + name + "\n");
    spit(accountFile(name) + ".email", name + "@mail.example.org\n");
    spit(lineFile(PlaceLoc{name, ""}, ".people"), name + " own\n");
  }
  if (!startPlace("ann", "notes", "").ok()) {
    std::fprintf(stderr, "no place\n");
    std::exit(1);
  }
  relines(PlaceLoc{"ann", "notes"}, ".people", {{"bob", "bob view"}, {"carl", "carl edit"}});

  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string folder = chatsDir("ann", "notes");
  for (size_t i = 0; i < chats; i++) {
    char id[16];
    std::snprintf(id, sizeof id, "c%06zu", i);
    // The changed ones a few minutes old, the others two days.
    chat(folder, id, i < changed ? now - 120'000 - int64_t(i) : now - 48 * 3600'000LL - int64_t(i));
  }

  testing::FakeSmtp smtp(testing::FakeSmtpOptions{});
  setenv("SMTP_HOST", "127.0.0.1", 1);
  setenv("SMTP_PORT", std::to_string(smtp.port()).c_str(), 1);
  std::atomic<size_t> done{0}, failed{0};
  DigestRun how;
  how.pacing = Pacing{[](std::chrono::milliseconds) {}, [] {}};
  how.start = [&](std::function<void()> task) {
    go([&, task] {
      task();
      done++;
    });
  };
  setMailSender([&](const std::string& from, const std::string& to, const std::string& message) -> Err {
    Err err = smtpSend(from, to, message);
    if (err) failed++;
    return err;
  });

  // One log line per letter would time the terminal.
  FILE* quiet = std::fopen("/dev/null", "w");
  setLogSink(quiet);
  auto start = Clock::now();
  digestPass(now, readersOf, how);
  auto passed = Clock::now();
  size_t letters = changed * 3;
  while (done < letters && Clock::now() - passed < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto end = Clock::now();
  double pass = std::chrono::duration<double>(passed - start).count();
  double all = std::chrono::duration<double>(end - start).count();
  std::printf("%7zu chats, %zu changed: pass %.3f s; %zu letters (%zu failed tries) in %.3f s, %.0f letters/s\n", chats,
              changed, pass, size_t(done), size_t(failed), all, double(done) / all);
  std::fflush(stdout);
  std::filesystem::remove_all(root);
}

}  // namespace

// One size per process: the start-up tables are made once.
int main(int argc, char** argv) {
  run(argc > 1 ? size_t(std::atol(argv[1])) : 10'000, 1000);
  return 0;
}
