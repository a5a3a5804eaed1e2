#pragma once
// The shell's log lines, in the engine's own shape ("[MMDD/HHMMSS.micros:LEVEL:zull] text"), so that a print's
// output reads as one log whichever side wrote a line. Standard error unless redirected.
#include <cstdio>
#include <string>

namespace torvane::shell {

void logError(const std::string& text);
void logInfo(const std::string& text);
// Tests send the lines elsewhere. Not owned.
void setShellLogSink(FILE* sink);

}  // namespace torvane::shell
