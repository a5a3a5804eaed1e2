#include "modes/modes.h"

#include "machine/credential.h"
#include "modes/not_built.h"

namespace torvane {

int zull(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "credential") return credential({args.begin() + 1, args.end()});
  return notBuilt("zull");
}

}  // namespace torvane
