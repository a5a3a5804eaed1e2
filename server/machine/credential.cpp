#include "machine/credential.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/fs/read_whole.h"
#include "base/http/client.h"
#include "base/http/forms.h"
#include "base/settings.h"
#include "base/task/task.h"
#include "base/text/strings.h"
#include "keeper/machine.h"
#include "keeper/os_linux.h"
#include "machine/loopback_peer.h"
#include "machine/zull_words.h"
#include "places/refusals.h"

namespace torvane {
namespace {

constexpr size_t kLongestLine = 64 * 1024;

// The host git names in a credential request: the last "host=" line. A line past the limit ends the reading.
std::string askedHost(Request& r) {
  std::string host, pending;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("host=", 0) == 0) host = std::string(line.substr(5));
  };
  char chunk[8192];
  for (;;) {
    auto got = r.read(chunk, sizeof chunk);
    if (!got || *got == 0) break;
    pending.append(chunk, *got);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (pending.size() > kLongestLine) return host;
  }
  if (!pending.empty()) take(pending);
  return host;
}

// A URL's authority without its user part, the port kept: for the service, the host as git names it.
std::string authorityOf(const std::string& url) {
  UrlParts u;
  if (!parseUrl(url, u) || !u.hasHost) return "";
  return u.host.substr(u.host.rfind('@') + 1);
}

std::string standardInput() {
  std::string all;
  char b[65536];
  for (;;) {
    ssize_t n = ::read(0, b, sizeof b);
    if (n > 0) all.append(b, size_t(n));
    else if (n < 0 && errno == EINTR) continue;
    else return all;
  }
}

}  // namespace

std::string helperKey() { return "credential." + serviceURL() + ".helper"; }

// git runs a helper that begins with "!" through its shell.
std::string helperValue(const std::string& program) { return "!" + shellQuoted(program) + " zull credential"; }

bool vouchOnce(const std::string& program, const GitOpts& opts) {
  std::string key = helperKey(), value = helperValue(program);
  auto held = gitOut({"config", "--global", "--get-all", key}, opts);
  if (held && *held == "\n" + value + "\n") return true;
  // An empty value first: git forgets the helpers named before it, so only ours is asked.
  if (!gitOut({"config", "--global", "--replace-all", key, ""}, opts)) return false;
  return gitOut({"config", "--global", "--add", key, value}, opts).ok();
}

void vouch(const GitOpts& opts) {
  std::string program = selfProgram();
  if (program.empty()) return;
  while (!vouchOnce(program, opts)) std::this_thread::sleep_for(std::chrono::seconds(10));
}

void startVouch() {
  // Taken now: whatever the environment holds by the time git runs, the configuration stays this one.
  GitOpts opts;
  opts.env = {"XDG_CONFIG_HOME=" + envText("XDG_CONFIG_HOME")};
  // Without a HOME git has no global configuration; an empty one would name a file at the root.
  if (const char* home = getenv("HOME")) opts.env.push_back(std::string("HOME=") + home);
  opts.limit = std::chrono::seconds(30);
  go([opts] { vouch(opts); });
}

int credential(const std::vector<std::string>& args) {
  std::string asked = standardInput();
  if (args.empty() || args[0] != "get") return 0;
  auto answer = askZull("POST", machineAt() + "/credential", asked);
  // Anything but the lending itself is no credential, and git is given nothing.
  if (!answer || answer->status != 200) return 0;
  fwrite(answer->body.data(), 1, answer->body.size(), stdout);
  fflush(stdout);
  return 0;
}

void lend(ResponseWriter& w, Request& r) {
  if (r.method != "POST" || r.header.has("Origin")) return refuse(w, notYours);
  std::string host = askedHost(r);
  std::string token = signedIn();
  std::string body;
  // Known by its socket's owner: whatever a caller writes in its request, the system says whose it is.
  if (!token.empty() && !host.empty() && host == authorityOf(serviceURL()) &&
      peerIsOurs(r.remoteAddr, authorityOf(machineURL())))
    body = "username=zull\npassword=" + token + "\n";
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  if (!body.empty()) w.write(body);
}

}  // namespace torvane
