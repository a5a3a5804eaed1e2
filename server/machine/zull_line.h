#pragma once
// The command line `zull`: places, chats and the hand, spoken to through the machine server only.
#include <string>
#include <vector>

namespace torvane {

// Runs the command line of the arguments after its name; the exit code (0 done, 1 failed with one line said).
int zullLine(const std::vector<std::string>& args);
// Asks the hand, through the machine server, to do the line; the exit code.
int handLine(const std::string& line);

}  // namespace torvane
