/*
 * Spawns a child program with its standard output and standard error on two pipes, and makes
 * temporary folders that go with their objects. The constructor prepares pipes, descriptors and
 * environment before the spawn; later calls move what the child wrote into buffers, so text read
 * beyond one line waits for the next call. pid_ is positive only while a child is left to reap,
 * and the destructor kills one still running.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/loopback_only.h"

namespace torvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer. On
  // failure path_ is empty and the destructor removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& workdir, const std::string& argv0,
                 const std::map<int, int>& fds) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Each given descriptor is first copied above every number the program is to have, so that no move overwrites
  // another still to be made, and a copy is never its own target.
  std::vector<int> highs;
  for (const auto& [theirs, ours] : fds) {
    // The high copy closes itself at the exec, while dup2 leaves the target open, so the program
    // sees only the number it was promised.
    int high = fcntl(ours, F_DUPFD_CLOEXEC, 100);
    if (high < 0) continue;
    highs.push_back(high);
    posix_spawn_file_actions_adddup2(&fa, high, theirs);
  }
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  std::vector<std::string> argv{argv0.empty() ? path : argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  // These pointers lead into the strings of argv, which must not change or grow before the spawn.
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs;
  const char* pathVar = getenv("PATH");
  // A PATH the test gives stands alone: the first of two would be the one the program reads.
  if (!env.count("PATH")) envs.push_back(std::string("PATH=") + (pathVar ? pathVar : "/usr/bin:/bin"));
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  for (const auto& [k, v] : loopbackOnly())
    if (!env.count(k)) envs.push_back(k + "=" + v);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  for (int high : highs) close(high);
  // While this process held a write end, reading the pipe would never come to an end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

Program::~Program() {
  kill();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

static void drain(int fd, std::string& into) {
  char b[4096];
  for (;;) {
    // A zero timeout asks only what is there now, so the read below does not block on a quiet
    // child.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return;
    into.append(b, size_t(n));
  }
}

std::string Program::readLine(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    // The time left is worked out anew each round, so output arriving in pieces cannot stretch the
    // deadline.
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    char b[4096];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return "";
    outBuf_.append(b, size_t(n));
  }
}

int Program::wait(int timeoutMs) {
  // -2 means no exit has been collected yet; a later call gets the stored status.
  if (status_ != -2) return status_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // Emptied on every round, since a child blocked on a full standard error pipe would never
    // exit.
    drain(err_, errBuf_);
    int st = 0;
    pid_t got = waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      // Takes what was written between the last drain and the exit.
      drain(err_, errBuf_);
      // A death by signal becomes 128 plus its number: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return status_;
    }
    usleep(10000);
  }
  return -1;
}

std::string Program::stderrText() {
  drain(err_, errBuf_);
  return errBuf_;
}

void Program::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::pair<int, std::string> runProgram(const std::string& path, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, const std::string& workdir,
                                       const std::string& argv0) {
  // If the wait times out the status is -1, and p's destructor kills the program on return.
  Program p(path, args, env, workdir, argv0);
  int st = p.wait(20000);
  return {st, p.stderrText()};
}

}  // namespace torvane::testing
