#pragma once
// The browser program's two starts: the headless shell (prints, screenshots, DOM dumps, and a DevTools client
// driving it) and the windowed start of the desktop app. Each gives the program's exit code.
#include <optional>
#include <string>

#include "shell/command_line.h"

namespace torvane::shell {

inline constexpr const char* kVersionLine = "Chromium 161.0.8213.0";

int runHeadlessShell(CommandLine cl);
int runWindowed(CommandLine cl);

// The page a headless target names: a URL with a scheme as it is, else a file path made absolute as a file URL.
std::string targetUrl(const std::string& arg);

// Standard Base64, padding optional; nullopt on a byte outside the alphabet.
std::optional<std::string> decodeBase64(const std::string& text);

}  // namespace torvane::shell
