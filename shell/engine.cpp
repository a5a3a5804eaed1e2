/*
 * Picks the browser program, translates the shell's command line into the engine's and runs the
 * engine as a child with one pipe in each direction. engineArgs puts the shell's own choices first
 * and then passes on the user's switches that neither clash with them nor belong to the shell.
 * Engine::start keeps the parent's two pipe ends raw until pipe() wraps them in a client or
 * takeRawPipe gives them away, so only one of those two may be used. Shutdown goes from a polite
 * request over the pipe to stopping the process.
 */
#include "shell/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/proc/found.h"

extern char** environ;

namespace torvane::shell {

namespace {

bool executable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

// Switches the shell acts on itself and never hands on as given.
const std::set<std::string>& ownSwitches() {
  // engineArgs drops these names from the user's switches. Some still reach the engine, but only
  // in the form engineArgs builds itself: "no-sandbox", for instance, appears only for root.
  static const std::set<std::string> own{"headless",
                                         "print-to-pdf",
                                         "screenshot",
                                         "dump-dom",
                                         "remote-debugging-pipe",
                                         "user-data-dir",
                                         "proxy-server",
                                         "proxy-bypass-list",
                                         "proxy-pac-url",
                                         "no-sandbox",
                                         "type",
                                         "version",
                                         "frame",
                                         "no-pdf-header-footer",
                                         "timeout",
                                         "force-webrtc-ip-handling-policy",
                                         "webrtc-ip-handling-policy",
                                         "deterministic-mode"};
  return own;
}

}  // namespace

std::vector<std::string> ownEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

EngineProgram engineProgram(bool headless) {
  // An empty variable counts as unset. The path is not checked here; Engine::start refuses one
  // that cannot be executed.
  if (const char* forced = getenv("TORVANE_ENGINE"); forced && *forced) {
    std::string p = forced;
    return {p, p.find("headless-shell") == std::string::npos};
  }
  if (headless) {
    for (const char* p : {"/usr/lib/chromium/chromium-headless-shell"}) {
      if (executable(p)) return {p, false};
    }
  }
  for (const char* p : {"/usr/lib/chromium/chromium"}) {
    if (executable(p)) return {p, headless};
  }
  // Reached only when neither fixed path can be executed, so a full browser at its fixed path is
  // preferred to a headless build found elsewhere.
  if (headless) {
    std::string p = torvane::found("chromium-headless-shell");
    if (!p.empty()) return {p, false};
  }
  return {torvane::found("chromium"), headless};
}

std::string ozonePlatformFor(const CommandLine& cl, const std::vector<std::string>& env) {
  // Returns the whole NAME=value entry, or null. The '=' must follow the name directly, so
  // "DISPLAY" does not match "DISPLAY_NUM=1", while a variable set to nothing still counts as
  // present.
  auto var = [&](const std::string& name) -> const std::string* {
    for (const std::string& e : env) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return &e;
    }
    return nullptr;
  };
  auto value = [&](const std::string& name) { return var(name) ? var(name)->substr(name.size() + 1) : ""; };
  bool waylandDesktop = value("XDG_SESSION_TYPE") == "wayland";
  bool wayland = var("WAYLAND_SOCKET") || var("WAYLAND_DISPLAY");
  // With neither variable set, a socket under the default name in the runtime folder still shows
  // that Wayland is there.
  if (!wayland && var("XDG_RUNTIME_DIR"))
    wayland = access((value("XDG_RUNTIME_DIR") + "/wayland-0").c_str(), F_OK) == 0;
  bool x = var("DISPLAY") || cl.has("display");
  // When just one display is available it is used. With both or neither the session type decides:
  // DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0 give "wayland" only if XDG_SESSION_TYPE is "wayland",
  // otherwise "x11".
  if (wayland != x) return wayland ? "wayland" : "x11";
  return waylandDesktop ? "wayland" : "x11";
}

std::vector<std::string> engineArgs(const CommandLine& cl, const HeadlessBrowserOptions& o,
                                    const EngineProgram& program, const std::string& profile, bool asRoot,
                                    bool headless, const std::vector<std::string>& env) {
  std::vector<std::string> a;
  if (headless) {
    a.push_back("--ozone-platform=headless");
    a.push_back("--allow-pre-commit-input");
    // Any of these switches means the user has chosen how to draw; no default is added and the
    // choice goes through with the other switches below.
    if (!cl.has("use-gl") && !cl.has("use-angle") && !cl.has("enable-gpu")) {
      if (cl.has("enable-unsafe-swiftshader")) {
        a.push_back("--use-gl=angle");
        a.push_back("--use-angle=swiftshader-webgl");
      } else {
        a.push_back("--disable-gpu");
      }
    }
  } else if (!cl.has("ozone-platform")) {
    a.push_back("--ozone-platform=" + ozonePlatformFor(cl, env));
  }
  if (program.headlessFlag) a.push_back("--headless");
  a.push_back("--remote-debugging-pipe");
  a.push_back("--user-data-dir=" + profile);
  a.push_back("--no-first-run");
  a.push_back("--no-default-browser-check");
  // The engine's sandbox cannot start as root; only then does it run without one.
  if (asRoot) a.push_back("--no-sandbox");
  if (o.proxyConfig) {
    if (!o.proxyConfig->pacUrl.empty()) {
      a.push_back("--proxy-pac-url=" + o.proxyConfig->pacUrl);
    } else {
      a.push_back("--proxy-server=" + o.proxyConfig->rules);
      // Loopback is bypassed implicitly unless the list takes that back first: without it a page could reach
      // every port of this machine around the proxy.
      std::string bypass = "<-loopback>";
      if (!o.proxyConfig->bypassList.empty()) bypass += ";" + o.proxyConfig->bypassList;
      a.push_back("--proxy-bypass-list=" + bypass);
    }
  }
  // WebRTC would otherwise find its own way out over UDP, past any proxy.
  a.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  if (hasHeadlessCommand(cl)) a.push_back("--disable-lazy-loading");
  // The names already decided above, without dashes or value: in "--use-gl=angle" the '=' is at 8,
  // so 6 characters from position 2 give "use-gl".
  std::set<std::string> given;
  for (const std::string& s : a)
    given.insert(s.substr(2, s.find('=') == std::string::npos ? std::string::npos : s.find('=') - 2));
  for (const auto& [name, value] : cl.switches()) {
    // The shell's own choice wins over the user's. Headless, a user's "ozone-platform" is dropped
    // because it is already in the set; windowed, the shell added none if the user gave one, so it
    // passes.
    if (ownSwitches().count(name) || given.count(name)) continue;
    if (name == "disable-lazy-loading" && hasHeadlessCommand(cl)) continue;
    a.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  return a;
}

Result<std::unique_ptr<Engine>> Engine::start(const EngineProgram& program, const std::vector<std::string>& args) {
  if (!executable(program.path))
    return Error("no engine to run: " + (program.path.empty() ? "chromium" : program.path));
  int toEngine[2], fromEngine[2];
  if (pipe2(toEngine, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  if (pipe2(fromEngine, O_CLOEXEC) != 0) {
    // The closes below may change errno, so it is saved first.
    int e = errno;
    ::close(toEngine[0]);
    ::close(toEngine[1]);
    return Error::fromErrno(e, "pipe");
  }
  // From here on the descriptors have owners, and an early return closes them.
  UniqueFd inR(toEngine[0]), inW(toEngine[1]), outR(fromEngine[0]), outW(fromEngine[1]);
  LaunchSpec plan;
  plan.program = program.path;
  plan.args = args;
  plan.env = ownEnv();
  plan.fds = {{3, inR.get()}, {4, outW.get()}};
  // The engine's own chatter belongs with our log, never in what we print on standard output.
  plan.stdoutFd = 2;
  auto launched = Launched::launch(plan);
  if (!launched) return launched.error();
  std::unique_ptr<Engine> e(new Engine());
  e->proc_ = std::move(*launched);
  // The child has its own copies now. If ours stayed open, the reader would never see the end of
  // the stream after the engine exits, because this process would still hold a write end.
  inR.reset();
  outW.reset();
  e->inW_ = std::move(inW);
  e->outR_ = std::move(outR);
  return e;
}

DevToolsPipe& Engine::pipe() {
  if (!pipe_) pipe_ = std::make_unique<DevToolsPipe>(std::move(inW_), std::move(outR_));
  return *pipe_;
}

void Engine::close() {
  if (!proc_ || proc_->ended()) return;
  // A client is made just to send the request, but not when takeRawPipe has already given the ends
  // away.
  if (!pipe_ && inW_.valid()) pipe();
  if (pipe_ && !pipe_->closed()) {
    (void)pipe_->call("Browser.close", Json::object(), "", Clock::now() + std::chrono::seconds(2));
  }
  // The request above may take 2 seconds and this wait 3 more, counted from here; an engine still
  // running after that is stopped by signal.
  auto until = Clock::now() + std::chrono::seconds(3);
  while (!proc_->poll() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  proc_->stop();
}

Engine::~Engine() {
  // The process goes first: its death closes its pipe ends, so the client's reader thread sees the
  // end of the stream and can be joined promptly.
  if (proc_) proc_->stop();
  pipe_.reset();
}

}  // namespace torvane::shell
