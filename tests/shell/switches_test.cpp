// The browser program's switches: how the command line is read, what each switch does to the options, and the
// engine's arguments made from them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "shell/command_line.h"
#include "shell/engine.h"
#include "shell/headless_switches.h"
#include "shell/shell_log.h"
#include "support/process.h"

namespace torvane::shell {
namespace {

// Reads the switches with the log kept, so a case can see the one line a failure writes.
struct Handled {
  bool ok;
  std::string log;
  HeadlessBrowserOptions options;
  // Kept beside the options because handling can add switches to it, which the deterministic mode
  // case checks.
  CommandLine cl;
};

// Each call starts from a fresh command line and default options, so cases don't affect one
// another. The log goes to a temporary file just while the switches are handled.
Handled handle(const std::vector<std::string>& args) {
  Handled h{false, "", {}, CommandLine(args)};
  FILE* sink = tmpfile();
  setShellLogSink(sink);
  h.ok = handleCommandLineSwitches(h.cl, h.options);
  // The sink is taken away before the file is closed below, so the logger is not left holding a
  // closed stream.
  setShellLogSink(nullptr);
  fflush(sink);
  // The stream was just written to, so it must be repositioned before it can be read, and the log
  // has to be read from its start.
  rewind(sink);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, sink)) > 0) h.log.append(buf, n);
  fclose(sink);
  return h;
}

TEST(ShellCommandLine, SwitchesValuesPagesAndTheEndOfSwitches) {
  // One and two dashes both introduce a switch, a switch without '=' has an empty value, and a
  // value keeps its spaces. An empty argument counts as a page. The bare "--" is dropped and what
  // follows it is positional, dashes or not.
  CommandLine cl({"--headless", "--print-to-pdf=/tmp/a b.pdf", "-x=1", "page", "", "--", "--not-a-switch", "-"});
  EXPECT_TRUE(cl.has("headless"));
  EXPECT_EQ(cl.value("headless"), "");
  EXPECT_EQ(cl.value("print-to-pdf"), "/tmp/a b.pdf");
  EXPECT_EQ(cl.value("x"), "1");
  EXPECT_FALSE(cl.has("not-a-switch"));
  EXPECT_EQ(cl.positional(), (std::vector<std::string>{"page", "", "--not-a-switch", "-"}));
  // A later value of the same switch wins and keeps the first place.
  CommandLine twice({"--a=1", "--b", "--a=2"});
  ASSERT_EQ(twice.switches().size(), 2u);
  EXPECT_EQ(twice.switches()[0], (std::pair<std::string, std::string>{"a", "2"}));
}

struct SwitchCase {
  std::vector<std::string> args;
  bool ok;
  std::string logged;  // a failure's line, in part
};

TEST(ShellSwitches, TheTableOfGoodAndBadValues) {
  // The rows sit on the edges of what is accepted. A window size takes 'x' or a comma with spaces
  // around the numbers, and zero but not a negative number or a third part. A port runs from 0 to
  // 65535. A bad PAC address fails even when a fixed proxy is given with it. Screens need braces,
  // and the first must have its origin at 0,0 when one is written.
  const std::vector<SwitchCase> cases = {
      {{"--window-size=1280x720"}, true, ""},
      {{"--window-size=1280,720"}, true, ""},
      {{"--window-size= 1280 x 720 "}, true, ""},
      {{"--window-size=0,0"}, true, ""},
      {{"--window-size=1280"}, false, "Malformed window size: 1280"},
      {{"--window-size=1280x720x5"}, false, "Malformed window size: 1280x720x5"},
      {{"--window-size=-1,5"}, false, "Malformed window size: -1,5"},
      {{"--window-size=a,5"}, false, "Malformed window size: a,5"},
      {{"--remote-debugging-port=0"}, true, ""},
      {{"--remote-debugging-port=65535"}, true, ""},
      {{"--remote-debugging-port=65536"}, false, "Invalid devtools server port: 65536"},
      {{"--remote-debugging-port=abc"}, false, "Invalid devtools server port: abc"},
      {{"--remote-debugging-port=-1"}, false, "Invalid devtools server port: -1"},
      {{"--deterministic-mode", "--site-per-process"},
       false,
       "Deterministic mode is not compatible with --site-per-process switch."},
      {{"--enable-begin-frame-control", "--site-per-process"},
       false,
       "Frame control is not compatible with --site-per-process switch."},
      {{"--proxy-pac-url=not a url", "--proxy-server=http://127.0.0.1:9"}, false, "Invalid PAC script URL: not a url"},
      {{"--proxy-pac-url=http://127.0.0.1:9/proxy.pac"}, true, ""},
      {{"--font-render-hinting=medium"}, true, ""},
      {{"--font-render-hinting=Full"}, false, "Unknown font-render-hinting parameter value"},
      {{"--screen-info={1600x1200}"}, true, ""},
      {{"--screen-info={0,0 800x600 colorDepth=24}, {800,0 600x600 devicePixelRatio=2 label='side one'}"}, true, ""},
      {{"--screen-info={10,0 800x600}"}, false, "Primary screen origin can only be at {0,0}"},
      {{"--screen-info={800x600 brightness=2}"}, false, "Unknown screen info parameter: brightness"},
      {{"--screen-info=800x600"}, false, "Invalid screen info: 800x600"},
      {{"--screen-info="}, false, "Missing screen info."},
  };
  for (const auto& c : cases) {
    Handled h = handle(c.args);
    EXPECT_EQ(h.ok, c.ok) << c.args[0] << "\n" << h.log;
    if (!c.ok) {
      // The text is held between the log prefix and the line end, so logged must be the whole
      // message; only what comes before the prefix is left open.
      EXPECT_NE(h.log.find(":ERROR:zull] " + c.logged + "\n"), std::string::npos) << c.args[0] << "\n" << h.log;
      // A failure reports once: a second line, even a correct one, fails the case.
      EXPECT_EQ(std::count(h.log.begin(), h.log.end(), '\n'), 1) << h.log;
    } else {
      EXPECT_EQ(h.log, "") << c.args[0];
    }
  }
}

TEST(ShellSwitches, WhatTheGoodValuesSet) {
  Handled size = handle({"--window-size= 1280 x 720 "});
  EXPECT_EQ(size.options.windowWidth, 1280);
  EXPECT_EQ(size.options.windowHeight, 720);
  // Port 0 is a real value, so the option is an optional and the test asks for its presence apart
  // from its number. A check for a nonzero port would take this for no server.
  Handled zero = handle({"--remote-debugging-port=0", "--remote-debugging-pipe"});
  ASSERT_TRUE(zero.options.devtoolsPort.has_value());
  EXPECT_EQ(*zero.options.devtoolsPort, 0);
  EXPECT_TRUE(zero.options.devtoolsServerEnabled());
  EXPECT_FALSE(handle({}).options.devtoolsServerEnabled());

  // One switch has effects in two places: a field in the options and further switches added to the
  // command line, from which the engine's arguments are later made.
  Handled det = handle({"--deterministic-mode"});
  EXPECT_TRUE(det.options.enableBeginFrameControl);
  EXPECT_TRUE(det.cl.has("run-all-compositor-stages-before-draw"));
  EXPECT_TRUE(det.cl.has("disable-checker-imaging"));

  Handled hint = handle({"--font-render-hinting=none", "--disable-lazy-loading", "--block-new-web-contents"});
  // "none" maps to 0, which differs from the 3 that stands when the switch is absent, so the two
  // can't be confused.
  EXPECT_EQ(hint.options.fontRenderHinting, 0);
  EXPECT_FALSE(hint.options.lazyLoadEnabled);
  EXPECT_TRUE(hint.options.blockNewWebContents);
  EXPECT_EQ(handle({}).options.fontRenderHinting, 3);

  // A header value with a line break is dropped without a word; a good one is kept.
  EXPECT_EQ(handle({"--user-agent=bad\r\nX-Evil: 1"}).options.userAgent, "");
  EXPECT_EQ(handle({"--user-agent=Good/1.0"}).options.userAgent, "Good/1.0");

  Handled proxy = handle({"--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=abc.localhost"});
  ASSERT_TRUE(proxy.options.proxyConfig.has_value());
  EXPECT_EQ(proxy.options.proxyConfig->rules, "http://127.0.0.1:9");
  EXPECT_EQ(proxy.options.proxyConfig->bypassList, "abc.localhost");
}

TEST(ShellSwitches, ARelativeProfileFolderIsMadeAndKeptAbsolute) {
  testing::TempDir dir;
  std::string was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Handled made = handle({"--user-data-dir=prof/inner"});
  Handled incognito = handle({"--user-data-dir=prof/inner", "--incognito"});
  // The working folder belongs to the whole process, so it is put back before the assertions:
  // ASSERT_TRUE returns on failure and would leave later tests in a folder that is about to be
  // removed.
  std::filesystem::current_path(was);
  ASSERT_TRUE(made.ok) << made.log;
  // The temporary folder may be reached through a symbolic link, while the current path comes back
  // resolved, so the expected path is resolved too.
  EXPECT_EQ(made.options.userDataDir, std::filesystem::canonical(dir.path()).string() + "/prof/inner");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/prof/inner"));
  // Incognito is on by default. Naming a profile folder turns it off, and --incognito turns it on
  // again even with a folder.
  EXPECT_FALSE(made.options.incognitoMode);
  EXPECT_TRUE(incognito.options.incognitoMode);
  EXPECT_TRUE(handle({}).options.incognitoMode);
}

TEST(ShellSwitches, AFolderThatCannotBeMadeFails) {
  testing::TempDir dir;
  // A plain file stands where a parent folder is needed, so creation fails for root as well, which
  // a folder without write permission would not ensure.
  std::string file = dir.path() + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  fclose(f);
  Handled h = handle({"--user-data-dir=" + file + "/under"});
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.log.find("Could not create directory " + file + "/under"), std::string::npos) << h.log;
}

TEST(ShellSwitches, UrlsAndTargets) {
  for (const char* good : {"http://a.localhost/.print", "https://x.test", "file:///tmp/a", "about:blank", "data:,hi"}) {
    EXPECT_TRUE(isValidUrl(good)) << good;
  }
  for (const char* bad : {"", "index.html", "http://", "http:/x", "1http://x", "/tmp/a", "not a url"}) {
    EXPECT_FALSE(isValidUrl(bad)) << bad;
  }
}

// Handling comes first because it fills the options and may extend the command line, and
// engineArgs reads both. The check is an EXPECT since gtest's ASSERT macros can't be used in a
// function that returns a value.
std::vector<std::string> argsOf(const std::vector<std::string>& shellArgs, bool root) {
  CommandLine cl(shellArgs);
  HeadlessBrowserOptions o;
  EXPECT_TRUE(handleCommandLineSwitches(cl, o));
  return engineArgs(cl, o, EngineProgram{"/x/chromium", true}, "/p", root);
}

// An absent string gives v.size(), so below, an index less than the size means present and one
// equal to it means absent.
size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(ShellEngineArgs, APrintIsSealedAroundItsProxy) {
  auto a = argsOf({"--headless", "--no-pdf-header-footer", "--hide-scrollbars", "--no-first-run",
                   "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=abc.localhost",
                   "--host-resolver-rules=MAP abc.localhost 127.0.0.1:5000", "--print-to-pdf=/o.pdf"},
                  false);
  // Loopback is taken back out of the implicit bypass before the print host is let through.
  EXPECT_LT(indexOf(a, "--proxy-bypass-list=<-loopback>;abc.localhost"), a.size());
  EXPECT_LT(indexOf(a, "--proxy-server=http://127.0.0.1:9"), a.size());
  // The caller did not ask for this one; it is added with the proxy so that WebRTC does not send
  // UDP around it.
  EXPECT_LT(indexOf(a, "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"), a.size());
  EXPECT_LT(indexOf(a, "--host-resolver-rules=MAP abc.localhost 127.0.0.1:5000"), a.size());
  EXPECT_LT(indexOf(a, "--hide-scrollbars"), a.size());
  EXPECT_LT(indexOf(a, "--remote-debugging-pipe"), a.size());
  EXPECT_LT(indexOf(a, "--headless"), a.size());
  EXPECT_LT(indexOf(a, "--user-data-dir=/p"), a.size());
  EXPECT_EQ(indexOf(a, "--no-sandbox"), a.size());
  // Printing is the shell's own work, so the switch must not reach the engine with any value,
  // hence the prefix match. The bypass list must appear only in its rewritten form, as the plain
  // one would leave loopback outside the proxy.
  for (const auto& s : a) {
    EXPECT_EQ(s.rfind("--print-to-pdf", 0), std::string::npos) << s;
    EXPECT_NE(s, "--proxy-bypass-list=abc.localhost");
  }
  EXPECT_EQ(std::count(a.begin(), a.end(), "--proxy-bypass-list=<-loopback>;abc.localhost"), 1);
  EXPECT_EQ(std::count(a.begin(), a.end(), "--no-first-run"), 1);
  // Without a bypass list the loopback rule is still added, standing alone.
  auto noList = argsOf({"--proxy-server=http://127.0.0.1:9"}, false);
  EXPECT_LT(indexOf(noList, "--proxy-bypass-list=<-loopback>"), noList.size());
}

TEST(ShellEngineArgs, NoSandboxOnlyAsRoot) {
  // The same switch is given both times and only the root flag differs, so the flag alone decides
  // whether it is passed on.
  auto asRoot = argsOf({"--no-sandbox"}, true);
  auto asUser = argsOf({"--no-sandbox"}, false);
  EXPECT_EQ(std::count(asRoot.begin(), asRoot.end(), "--no-sandbox"), 1);
  EXPECT_EQ(std::count(asUser.begin(), asUser.end(), "--no-sandbox"), 0);
}

}  // namespace
}  // namespace torvane::shell

namespace torvane::shell {
namespace {

// The browser program stands on its own folder and the base layer alone, so it never grows a tie to places,
// accounts or the server above them.
TEST(ShellLayers, IncludesOnlyItselfAndBase) {
  // The raw string needs its own delimiter because the pattern contains )" and would otherwise end
  // there. Includes in angle brackets don't match and are not checked.
  std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  int seen = 0;
  // Only files directly in the folder are visited; the iterator does not go into subfolders.
  for (const auto& e : std::filesystem::directory_iterator(std::string(TORVANE_SOURCE_DIR) + "/shell")) {
    std::ifstream in(e.path());
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, m, quoted)) continue;
      seen++;
      std::string h = m[1];
      EXPECT_TRUE(h.rfind("shell/", 0) == 0 || h.rfind("base/", 0) == 0) << e.path() << ": " << h;
    }
  }
  // Guards against passing with nothing checked, as would happen if the files couldn't be read or
  // the pattern stopped matching.
  EXPECT_GT(seen, 10);
}

}  // namespace
}  // namespace torvane::shell

namespace torvane::shell {
namespace {

std::vector<std::string> headlessArgs(const std::vector<std::string>& shellArgs) {
  CommandLine cl(shellArgs);
  HeadlessBrowserOptions o;
  EXPECT_TRUE(handleCommandLineSwitches(cl, o));
  // Unlike argsOf, this spells out the last two arguments: true for headless, where the windowed
  // case further down passes false, and an empty environment.
  return engineArgs(cl, o, EngineProgram{"/x/chromium-headless-shell", false}, "/p", false, true, {});
}

bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ShellEngineArgs, HeadlessDrawsOffScreenWithTheGpuPolicy) {
  // The caller's platform is replaced, not joined by a second one: drawing off screen does not
  // depend on a display.
  auto plain = headlessArgs({"--ozone-platform=x11"});
  EXPECT_TRUE(holds(plain, "--ozone-platform=headless"));
  EXPECT_FALSE(holds(plain, "--ozone-platform=x11"));
  EXPECT_TRUE(holds(plain, "--allow-pre-commit-input"));
  EXPECT_TRUE(holds(plain, "--disable-gpu"));
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--disable-gpu"), 1);
  // The GPU is turned off only when nothing else picks a way to draw. Asking for SwiftShader
  // selects it through ANGLE, and a caller's own --use-gl is kept; in both cases --disable-gpu
  // would work against the choice.
  auto swift = headlessArgs({"--enable-unsafe-swiftshader"});
  EXPECT_TRUE(holds(swift, "--use-gl=angle"));
  EXPECT_TRUE(holds(swift, "--use-angle=swiftshader-webgl"));
  EXPECT_FALSE(holds(swift, "--disable-gpu"));
  auto given = headlessArgs({"--use-gl=egl"});
  EXPECT_TRUE(holds(given, "--use-gl=egl"));
  EXPECT_FALSE(holds(given, "--disable-gpu"));
}

TEST(ShellEngineArgs, TheWindowedDisplayPlatform) {
  struct Case {
    std::vector<std::string> env;
    std::string chosen;
  };
  // With both displays set, the session type decides. With one set and no session type, that
  // display wins. A session type of wayland is enough by itself, and with nothing set the answer
  // is x11.
  const std::vector<Case> cases = {
      {{"DISPLAY=:0"}, "x11"},
      {{"WAYLAND_DISPLAY=wayland-1"}, "wayland"},
      {{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-1", "XDG_SESSION_TYPE=wayland"}, "wayland"},
      {{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-1", "XDG_SESSION_TYPE=x11"}, "x11"},
      {{}, "x11"},
      {{"XDG_SESSION_TYPE=wayland"}, "wayland"},
  };
  for (const auto& c : cases) EXPECT_EQ(ozonePlatformFor(CommandLine(), c.env), c.chosen) << c.env.size();
  testing::TempDir runtime;
  // WAYLAND_DISPLAY is not set here, so the choice rests on the name wayland-0 in the runtime
  // folder. A plain file will do, since nothing has to connect to it.
  FILE* sock = fopen((runtime.path() + "/wayland-0").c_str(), "w");
  fclose(sock);
  EXPECT_EQ(ozonePlatformFor(CommandLine(), {"XDG_RUNTIME_DIR=" + runtime.path()}), "wayland");
  EXPECT_EQ(ozonePlatformFor(CommandLine({"--display=:1"}), {}), "x11");
  CommandLine cl;
  HeadlessBrowserOptions o;
  // The options are left at their defaults and the sixth argument asks for a window, so the
  // platform comes from the given environment and the GPU stays on.
  auto windowed = engineArgs(cl, o, EngineProgram{"/x/chromium", false}, "/p", false, false, {"WAYLAND_DISPLAY=w"});
  EXPECT_TRUE(holds(windowed, "--ozone-platform=wayland"));
  EXPECT_FALSE(holds(windowed, "--disable-gpu"));
}

}  // namespace
}  // namespace torvane::shell
