#pragma once
// The sandbox's way out: a bridge from 127.0.0.1:3128 inside the sandbox to a socket outside.
#include <string>
#include <vector>

namespace torvane {

// The mode "out", given the arguments after it; answers the exit status.
int outBridge(const std::vector<std::string>& args);

}  // namespace torvane
