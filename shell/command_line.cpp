/*
 * Parses arguments into switches and positional words, and lets switches be changed afterwards. A
 * map answers lookups by name while a list keeps the order of first appearance; set and remove
 * change both, and any new way to alter a switch must do the same.
 */
#include "shell/command_line.h"

#include <algorithm>

namespace torvane::shell {

CommandLine::CommandLine(const std::vector<std::string>& args) {
  bool switching = true;
  for (const std::string& a : args) {
    if (switching && a == "--") {
      switching = false;
      continue;
    }
    // A lone "-" is a positional, and so is a second "--", since switching is already off by then.
    size_t dashes = a.rfind("--", 0) == 0 ? 2 : (a.size() > 1 && a[0] == '-' ? 1 : 0);
    if (!switching || dashes == 0 || a.size() == dashes) {
      positional_.push_back(a);
      continue;
    }
    std::string body = a.substr(dashes);
    // Only the first '=' splits: "--a=b=c" gives a the value "b=c".
    size_t eq = body.find('=');
    if (eq == std::string::npos) set(body, "");
    else set(body.substr(0, eq), body.substr(eq + 1));
  }
}

CommandLine CommandLine::fromMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return CommandLine(args);
}

std::string CommandLine::value(const std::string& name) const {
  auto it = switches_.find(name);
  return it == switches_.end() ? "" : it->second;
}

void CommandLine::set(const std::string& name, const std::string& value) {
  switches_[name] = value;
  auto it = std::find_if(order_.begin(), order_.end(), [&](const auto& p) { return p.first == name; });
  if (it == order_.end()) order_.emplace_back(name, value);
  else it->second = value;
}

void CommandLine::remove(const std::string& name) {
  switches_.erase(name);
  std::erase_if(order_, [&](const auto& p) { return p.first == name; });
}

}  // namespace torvane::shell
