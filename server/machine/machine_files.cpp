#include "machine/machine_files.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs/atomic.h"
#include "base/fs/read_whole.h"
#include "base/fs/unique_fd.h"
#include "base/http/forms.h"
#include "base/text/strings.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "machine/credential.h"
#include "places/git_runner.h"

namespace torvane {
namespace {

// Host and port of an authority ("user@host:port", "[::1]:port"); the port falls back to the scheme's.
bool hostPort(const UrlParts& u, std::string& host, std::string& port) {
  std::string auth = u.host.substr(u.host.rfind('@') + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return false;
    host = auth.substr(1, close - 1);
    std::string rest = auth.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? "" : rest.substr(1);
  } else {
    size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    port = colon == std::string::npos ? "" : auth.substr(colon + 1);
  }
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return !host.empty() && !port.empty();
}

// A TCP connection to the address opens before the deadline.
bool opens(const addrinfo* a, std::chrono::steady_clock::time_point until) {
  UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
  if (!fd) return false;
  if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// Written plainly: a reader sees this process's note or the last one, and nothing else depends on it.
void writePlain(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return;
  (void)!::write(fd.get(), text.data(), text.size());
}

}  // namespace

bool otherMachineUp(const std::string& machineFile) {
  std::string text;
  if (!readWhole(machineFile, text)) return false;
  text = trimSpace(text);
  UrlParts u;
  if (!parseUrl(text, u) || !u.hasHost || u.host.empty()) return false;
  if (text == machineURL()) return false;
  std::string host, port;
  if (!hostPort(u, host, port)) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool up = false;
  for (addrinfo* a = list; a && !up; a = a->ai_next) up = opens(a, until);
  ::freeaddrinfo(list);
  return up;
}

std::string localPrompt(const std::string& program, const AppFiles& files) {
  std::string out = "Here `zull` is `\"" + program + "\" zull`.\n";
  auto prompt = files.read("prompt.md");
  if (!prompt) return out;
  std::string text = *prompt;
  size_t voice = text.find("\n# the voice\n");
  if (voice != std::string::npos) text.resize(voice);
  return out + "\n" + text;
}

std::string localPrompt() { return localPrompt(selfProgram(), appFiles()); }

std::string voicePrompt(const AppFiles& files) {
  auto prompt = files.read("prompt.md");
  return prompt ? *prompt : "";
}

void describeTorvaneDir() {
  std::string dir = torvaneDir();
  makeFolders(dir);
  if (otherMachineUp(dir + "/.machine")) return;
  startVouch();
  writePlain(dir + "/.machine", machineURL() + "\n");
  std::string guide = localPrompt();
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) writePlain(dir + "/" + name, guide);
}

bool needGit() { return !gitFound().empty(); }

}  // namespace torvane
