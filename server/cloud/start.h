#pragma once
// The cloud server's start-up.
#include <string>

namespace torvane {

// The cloud server: the start-up steps in order, then HTTP until the process ends.
// Answers the exit status when serving could not begin.
int serveCloud();

// The listen address: TORVANE_ADDR, else ":3000".
std::string listenAddress();

}  // namespace torvane
