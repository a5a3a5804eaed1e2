#pragma once
// The browser program's command line, read the way the engine reads its own: "--name" or "--name=value"
// (one leading "-" is taken too), everything else a page to open, and a bare "--" ends the switches.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::shell {

class CommandLine {
 public:
  CommandLine() = default;
  // The arguments after the program's own name.
  explicit CommandLine(const std::vector<std::string>& args);
  static CommandLine fromMain(int argc, char** argv);

  bool has(const std::string& name) const { return switches_.count(name) > 0; }
  // The switch's value, "" when it is absent or has none.
  std::string value(const std::string& name) const;
  // Adds the switch, or replaces its value.
  void set(const std::string& name, const std::string& value = "");
  void remove(const std::string& name);

  // Every switch in the order it was first given, with its last value.
  const std::vector<std::pair<std::string, std::string>>& switches() const { return order_; }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> switches_;
  std::vector<std::pair<std::string, std::string>> order_;
  std::vector<std::string> positional_;
};

}  // namespace torvane::shell
