#pragma once
// The browser-wide options and the switches that fill them. Both starts read them the same way, before any page
// exists; a switch that cannot be read ends the program with exit code 1 after one error line.
#include <optional>
#include <string>

#include "shell/command_line.h"

namespace torvane::shell {

struct ProxyConfig {
  std::string pacUrl;      // set: the PAC script at this URL; the rules below are then unused
  std::string rules;       // the engine's proxy-rules syntax
  std::string bypassList;  // as given; empty when none
};

struct HeadlessBrowserOptions {
  std::optional<int> devtoolsPort;
  bool devtoolsPipeEnabled = false;
  std::string acceptLanguage;
  std::string userAgent;  // empty: the engine's own
  std::optional<ProxyConfig> proxyConfig;
  int windowWidth = 800, windowHeight = 600;
  std::string screenInfoSpec;
  std::string userDataDir;
  std::string diskCacheDir;
  bool incognitoMode = true;
  bool blockNewWebContents = false;
  bool enableBeginFrameControl = false;
  int fontRenderHinting = 3;  // 0 none, 1 slight, 2 medium, 3 full
  bool lazyLoadEnabled = true;
  bool forceNewBrowsingInstance = false;

  bool devtoolsServerEnabled() const { return devtoolsPipeEnabled || devtoolsPort.has_value(); }
};

// Reads the switches into the options, in the engine's order; may append switches (deterministic mode). False
// after logging one error line.
bool handleCommandLineSwitches(CommandLine& cl, HeadlessBrowserOptions& options);

// The folder made when missing (parents too) and given as an absolute path; "" after logging why not.
std::string ensureDirectoryExists(const std::string& path);

// Reads a screen-info value: "" when it is good, else the words to log.
std::string screenInfoError(const std::string& info);

// A URL with a scheme that the engine would load: "http://host/...", "file:///...", "about:blank".
bool isValidUrl(const std::string& text);

// The headless commands, any of which makes the shell run one command and end.
bool hasHeadlessCommand(const CommandLine& cl);

}  // namespace torvane::shell
