#include "shell/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "shell/engine.h"
#include "shell/engine_launch.h"
#include "shell/headless_switches.h"
#include "shell/shell_log.h"
#include "shell/signals.h"

namespace torvane::shell {

namespace {

// What the signal watcher needs to end the run from its own thread.
std::atomic<pid_t> gEngineGroup{0};
std::mutex gProfileMu;
std::string gTempProfile;

void removeTempProfile() {
  std::lock_guard<std::mutex> hold(gProfileMu);
  if (gTempProfile.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(gTempProfile, ec);
  gTempProfile.clear();
}

std::atomic<bool> gSignalled{false};

[[noreturn]] void shutdownOnSignal(int code) {
  gSignalled = true;
  pid_t group = gEngineGroup.load();
  if (group > 0) {
    kill(-group, SIGTERM);
    for (int i = 0; i < 300; i++) {
      // The engine's helpers come back to us as they end; a group of zombies would still answer the probe.
      int st;
      while (waitpid(-1, &st, WNOHANG) > 0) {
      }
      if (kill(-group, 0) != 0) break;
      usleep(10000);
    }
    kill(-group, SIGKILL);
    reapAllChildren();
  }
  removeTempProfile();
  _exit(code);
}

std::string percentPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool writeWhole(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    at += static_cast<size_t>(w);
  }
  return ::close(fd) == 0;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// A profile folder: the one given, else a fresh one removed at the end.
std::string profileFor(const HeadlessBrowserOptions& o) {
  if (!o.userDataDir.empty()) return o.userDataDir;
  std::string tmp = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string pattern = tmp + "/zull-profile-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  std::lock_guard<std::mutex> hold(gProfileMu);
  gTempProfile = pattern;
  return pattern;
}

// Moves bytes between a client on our descriptors 3 and 4 and the engine's pipe until either side closes.
int relay(Engine& engine) {
  auto [toEngine, fromEngine] = engine.takeRawPipe();
  UniqueFd in(3), out(4);
  char buf[1 << 16];
  bool inOpen = true;
  for (;;) {
    pollfd p[2] = {{inOpen ? in.get() : -1, POLLIN, 0}, {fromEngine.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[0].revents) {
      ssize_t got = ::read(in.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The client has gone: the engine's input closes and it ends on its own.
        inOpen = false;
        toEngine.reset();
      } else {
        for (ssize_t at = 0; at < got;) {
          ssize_t w = ::write(toEngine.get(), buf + at, static_cast<size_t>(got - at));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          at += w;
        }
      }
    }
    if (p[1].revents) {
      ssize_t got = ::read(fromEngine.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        ssize_t w = ::write(out.get(), buf + at, static_cast<size_t>(got - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        at += w;
      }
    }
  }
  out.reset();
  toEngine.reset();
  auto until = Clock::now() + std::chrono::seconds(5);
  while (!engine.process().poll() && Clock::now() < until) usleep(10000);
  engine.process().stop();
  return exitCodeOf(engine.process().status());
}

// The engine's run when no command was asked: it shows the pages until it ends or we are told to stop; a client
// on our own pipe drives it through us.
int runUntilEnd(Engine& engine, bool pipeClient) {
  if (pipeClient) return relay(engine);
  int code = exitCodeOf(engine.process().wait());
  engine.process().stop();
  return code;
}

// What both starts share once the switches are read: the sealed engine, started on its pipe.
Result<std::unique_ptr<Engine>> startEngine(const CommandLine& cl, const HeadlessBrowserOptions& o, bool headless,
                                            const std::vector<std::string>& pages) {
  bool asRoot = geteuid() == 0;
  if (asRoot) logInfo("running as root: the engine starts with --no-sandbox");
  std::string profile = profileFor(o);
  if (profile.empty()) return Error("Could not create a profile folder");
  EngineProgram program = engineProgram(headless);
  std::vector<std::string> args = engineArgs(cl, o, program, profile, asRoot, headless, ownEnv());
  args.insert(args.end(), pages.begin(), pages.end());
  auto engine = Engine::start(program, args);
  if (engine) gEngineGroup = (*engine)->process().pid();
  return engine;
}

int finish(int code) {
  // A signal's shutdown is under way on the watcher: its exit code is the one that counts.
  while (gSignalled) pause();
  if (pid_t group = gEngineGroup.exchange(0); group > 0) {
    kill(-group, SIGKILL);
    reapAllChildren();
  }
  removeTempProfile();
  return code;
}

struct Page {
  std::string sessionId;
};

Result<Page> openPage(DevToolsPipe& pipe, const HeadlessBrowserOptions& o, bool sizeGiven,
                      std::optional<Clock::time_point> until) {
  // The window size reaches the engine as its own switch; asked for here too, the full browser would take it for
  // a window of its own.
  auto made = pipe.call("Target.createTarget", Json{{"url", "about:blank"}}, "", until);
  if (!made) return made.error();
  std::string targetId = made->value("targetId", "");
  auto attached = pipe.call("Target.attachToTarget", Json{{"targetId", targetId}, {"flatten", true}}, "", until);
  if (!attached) return attached.error();
  Page page{attached->value("sessionId", "")};
  for (const char* m : {"Page.enable", "Runtime.enable"}) {
    auto r = pipe.call(m, Json::object(), page.sessionId, until);
    if (!r) return r.error();
  }
  auto life = pipe.call("Page.setLifecycleEventsEnabled", Json{{"enabled", true}}, page.sessionId, until);
  if (!life) return life.error();
  if (sizeGiven) {
    // The full browser's window keeps a least width and room for its frame; the page itself gets the size asked.
    auto sized = pipe.call(
        "Emulation.setDeviceMetricsOverride",
        Json{{"width", o.windowWidth}, {"height", o.windowHeight}, {"deviceScaleFactor", 1}, {"mobile", false}},
        page.sessionId, until);
    if (!sized) return sized.error();
  }
  return page;
}

// Loads the target and waits for its load event, every frame and picture of it included; with a time limit the
// command runs when the limit is reached, loaded or not.
Err load(DevToolsPipe& pipe, const Page& page, const std::string& url, std::optional<Clock::time_point> limit) {
  auto nav = pipe.call("Page.navigate", Json{{"url", url}}, page.sessionId, limit);
  if (!nav) return nav.error();
  if (nav->contains("errorText") && !(*nav)["errorText"].get<std::string>().empty()) {
    logInfo(url + ": " + (*nav)["errorText"].get<std::string>());
    return Error("Navigation to " + url + " failed.");
  }
  std::string frameId = nav->value("frameId", ""), loaderId = nav->value("loaderId", "");
  auto fits = [&](const Json& e) {
    if (e.value("sessionId", "") != page.sessionId) return false;
    const std::string method = e.value("method", "");
    const Json& p = e.contains("params") ? e["params"] : Json::object();
    if (method == "Page.lifecycleEvent") {
      return p.value("name", "") == "load" && p.value("frameId", "") == frameId &&
             (loaderId.empty() || p.value("loaderId", "") == loaderId);
    }
    // A same-document navigation has no loader and no new load.
    return loaderId.empty() && method == "Page.loadEventFired";
  };
  auto got = pipe.waitEvent(fits, limit.value_or(Clock::now() + std::chrono::hours(24 * 365)));
  if (!got && pipe.closed()) return Error("the engine went away while " + url + " loaded");
  return std::nullopt;
}

Err runCommand(const CommandLine& cl, const HeadlessBrowserOptions& o, DevToolsPipe& pipe, const std::string& url,
               std::optional<Clock::time_point> limit) {
  auto page = openPage(pipe, o, cl.has("window-size"), std::nullopt);
  if (!page) return page.error();
  if (auto e = load(pipe, *page, url, limit)) return e;
  if (cl.has("dump-dom")) {
    auto r = pipe.call("Runtime.evaluate",
                       Json{{"expression", "document.documentElement ? document.documentElement.outerHTML : ''"},
                            {"returnByValue", true}},
                       page->sessionId);
    if (!r) return r.error();
    std::string html = (*r)["result"].value("value", "");
    fwrite(html.data(), 1, html.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  if (cl.has("screenshot")) {
    std::string path = cl.value("screenshot").empty() ? "screenshot.png" : cl.value("screenshot");
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string format = ext == ".jpg" || ext == ".jpeg" ? "jpeg" : ext == ".webp" ? "webp" : "png";
    auto r = pipe.call("Page.captureScreenshot", Json{{"format", format}}, page->sessionId);
    if (!r) return r.error();
    auto bytes = decodeBase64(r->value("data", ""));
    if (!bytes || !writeWhole(path, *bytes)) return Error("Failed to write file " + path);
    logInfo("Written to file " + path + ".");
  }
  if (cl.has("print-to-pdf")) {
    std::string path = cl.value("print-to-pdf").empty() ? "output.pdf" : cl.value("print-to-pdf");
    Json params{{"displayHeaderFooter", !cl.has("no-pdf-header-footer")},
                {"printBackground", true},
                {"preferCSSPageSize", true},
                {"generateTaggedPDF", !cl.has("disable-pdf-tagging")}};
    if (cl.has("no-pdf-header-footer")) params["displayHeaderFooter"] = false;
    auto r = pipe.call("Page.printToPDF", params, page->sessionId);
    if (!r) return r.error();
    auto bytes = decodeBase64(r->value("data", ""));
    if (!bytes || bytes->empty()) return Error("Print to PDF failed");
    if (!writeWhole(path, *bytes)) return Error("Failed to write file " + path);
    logInfo(std::to_string(bytes->size()) + " bytes written to file " + path);
  }
  return std::nullopt;
}

// What either way of running does before the engine starts: descriptors 3 to 5 stay out of children, and the
// signals are the shell's, and the switches are read. False when a switch is refused.
bool takeTheProcess(CommandLine& cl, HeadlessBrowserOptions& options) {
  closeOnExec({3, 4, 5});
  becomeSubreaper();
  // A client or an engine that has gone shows as a failed write, never as the end of the shell.
  signal(SIGPIPE, SIG_IGN);
  if (!handleCommandLineSwitches(cl, options)) return false;
  installSignalShutdown(shutdownOnSignal);
  return true;
}

}  // namespace

int runHeadlessShell(CommandLine cl) {
  if (cl.has("version")) {
    printf("%s %s\n", "Chromium", "161.0.8213.0");
    return 0;
  }
  if (cl.positional().size() >= 2) {
    logError("Multiple targets are not supported.");
    return 1;
  }
  bool command = hasHeadlessCommand(cl);
  if (command) {
    if (cl.has("remote-debugging-port") || cl.has("remote-debugging-pipe")) {
      logError("Headless commands are not compatible with remote debugging.");
      return 1;
    }
    // The page loads whole before the command runs.
    cl.set("disable-lazy-loading");
  }
  bool pipeClient = cl.has("remote-debugging-pipe");
  if (pipeClient && !fdsOpen(3, 4)) {
    logError("Remote debugging pipe file descriptors are not open.");
    return 1;
  }
  HeadlessBrowserOptions options;
  if (!takeTheProcess(cl, options)) return 1;

  std::vector<std::string> targets;
  for (const std::string& p : cl.positional()) {
    if (!p.empty()) targets.push_back(p);
  }
  if (targets.empty() && !options.devtoolsServerEnabled()) targets.push_back("about:blank");
  std::vector<std::string> pages;
  if (!command && !targets.empty()) pages.push_back(targetUrl(targets[0]));
  auto engine = startEngine(cl, options, true, pages);
  if (!engine) {
    logError(engine.error().text());
    return finish(1);
  }
  if (!command) return finish(runUntilEnd(**engine, pipeClient));
  std::optional<Clock::time_point> limit;
  if (cl.has("timeout")) {
    char* end = nullptr;
    long ms = strtol(cl.value("timeout").c_str(), &end, 10);
    if (end && *end == '\0' && ms >= 0) limit = Clock::now() + std::chrono::milliseconds(ms);
  }
  Err failed = runCommand(cl, options, (*engine)->pipe(), targetUrl(targets[0]), limit);
  (*engine)->close();
  if (failed) {
    logError(failed->text());
    return finish(1);
  }
  return finish(0);
}

int runWindowed(CommandLine cl) {
  bool pipeClient = cl.has("remote-debugging-pipe");
  if (pipeClient && !fdsOpen(3, 4)) return 1;
  HeadlessBrowserOptions options;
  if (!takeTheProcess(cl, options)) return 1;
  std::vector<std::string> pages;
  for (const std::string& p : cl.positional()) {
    if (isValidUrl(p)) pages.push_back(p);
  }
  auto engine = startEngine(cl, options, false, pages);
  if (!engine) {
    logError(engine.error().text());
    return finish(1);
  }
  return finish(runUntilEnd(**engine, pipeClient));
}

std::optional<std::string> decodeBase64(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string targetUrl(const std::string& arg) {
  if (isValidUrl(arg)) return arg;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::weakly_canonical(std::filesystem::absolute(arg, ec), ec);
  return "file://" + percentPath(abs.string());
}

}  // namespace torvane::shell
