/*
 * Picks the mode from the first argument and the program's own name; the first match wins, and
 * cloud is left when nothing matches.
 */
#include "modes/modes.h"

#include <cctype>

namespace torvane {

bool calledZull(const std::string& program) {
  // With no "/", npos + 1 wraps to 0 and the whole name stays.
  std::string base = program.substr(program.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  for (char& c : base) c = char(std::tolower((unsigned char)c));
  return base == "zull";
}

Mode chooseMode(const std::string& program, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "app") return Mode::app;
  if (!args.empty() && args[0] == "out") return Mode::out;
  if (!args.empty() && args[0] == "zull") return Mode::zullArg;
  // Tested before "window", so a program called zull takes that word as its own argument.
  if (calledZull(program)) return Mode::zullCalled;
  if (!args.empty() && args[0] == "window") return Mode::window;
  return Mode::cloud;
}

}  // namespace torvane
