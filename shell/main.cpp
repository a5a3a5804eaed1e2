// The browser program: the headless shell with "--headless", else the desktop app's window.
#include "shell/command_line.h"
#include "shell/headless_shell.h"

int main(int argc, char** argv) {
  using namespace torvane::shell;
  CommandLine cl = CommandLine::fromMain(argc, argv);
  if (cl.has("headless")) return runHeadlessShell(cl);
  return runWindowed(cl);
}
