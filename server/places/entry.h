#pragma once
// The program's entry: the mode of a command line, the package start-up and the
// cloud server's start-up.
#include <string>
#include <vector>

#include "base/result.h"

namespace torvane {

enum class Mode { app, out, zullArg, zullCalled, window, cloud };

// The program's base name, lower-cased, without its extension, is "zull".
bool calledZull(const std::string& program);
// The mode of the arguments after the program name, tested in a fixed order.
Mode chooseMode(const std::string& program, const std::vector<std::string>& args);

// The process-wide tables every mode reads, made before any mode runs.
Err packageStart();

// The cloud server: the start-up steps in order, then HTTP until the process ends.
// Answers the exit status when serving could not begin.
int serveCloud();

// The listen address: TORVANE_ADDR, else ":3000".
std::string listenAddress();

}  // namespace torvane
