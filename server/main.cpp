// The program's entry: picks the mode from the command line.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text/hashes.h"
#include "cloud/start.h"
#include "cloud/tables.h"
#include "modes/modes.h"

int main(int argc, char** argv) {
  using namespace torvane;
  keepCryptoToExit();
  // A peer that goes away must end only its own request.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "";
  Mode mode = chooseMode(program, args);
  if (mode == Mode::zullArg || mode == Mode::zullCalled) {
    makeCommandLineTables();
  } else if (auto err = makeTables()) {
    fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  switch (mode) {
    case Mode::app: return ride();
    case Mode::out: return outBridge(std::vector<std::string>(args.begin() + 1, args.end()));
    case Mode::zullArg: return zull(std::vector<std::string>(args.begin() + 1, args.end()));
    case Mode::zullCalled: return zull(args);
    case Mode::window: return serveWindow();
    case Mode::cloud: return serveCloud();
  }
  return 1;
}
