/*
 * Hands "credential" and its arguments to their own handler, other command lines, even empty, to
 * zullLine.
 */
#include "modes/modes.h"

#include "machine/credential.h"
#include "machine/zull_line.h"

namespace torvane {

int zull(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "credential") return credential({args.begin() + 1, args.end()});
  return zullLine(args);
}

}  // namespace torvane
