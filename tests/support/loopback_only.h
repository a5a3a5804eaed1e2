#pragma once
// Tests send traffic only to loopback: the outside services the program would ask by default are pointed at a
// closed loopback port unless a test gives its own stand-in.
#include <map>
#include <string>

namespace torvane::testing {

// The settings of outside services, each with a loopback address that nothing answers on.
const std::map<std::string, std::string>& loopbackOnly();

}  // namespace torvane::testing
