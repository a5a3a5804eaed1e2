#pragma once
// The program's modes: which one a command line asks for, and each mode's entry.
#include <string>
#include <vector>

namespace torvane {

enum class Mode { app, out, zullArg, zullCalled, window, cloud };

// The program's base name, lower-cased, without its extension, is "zull".
bool calledZull(const std::string& program);
// The mode of the arguments after the program name, tested in a fixed order.
Mode chooseMode(const std::string& program, const std::vector<std::string>& args);

// The mode "app": starts the window process and becomes the browser program.
int ride();
// The mode "window": the machine server and the window driver; ends the process itself.
int serveWindow();
// The command line, given the arguments after its name; answers the exit status.
int zull(const std::vector<std::string>& args);
// The mode "out", the sandbox's way out from 127.0.0.1:3128 inside it to a socket outside, given the arguments
// after it; answers the exit status.
int outBridge(const std::vector<std::string>& args);

}  // namespace torvane
