#pragma once
// The machine side's modes: the desktop app, the window process and the command line.
#include <string>
#include <vector>

namespace torvane {

// The mode "app": starts the window process and becomes the browser program.
int ride();
// The mode "window": the machine server and the window driver; ends the process itself.
int serveWindow();
// The command line, given the arguments after its name; answers the exit status.
int zull(const std::vector<std::string>& args);

}  // namespace torvane
