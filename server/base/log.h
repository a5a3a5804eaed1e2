#pragma once
// The process-wide logger: plain text lines, standard error by default.
#include <cstdio>
#include <string>

namespace torvane {

// Writes one line: a local date and time, a blank, the formatted text, a newline.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const std::string& text);

// The local time now, formatted by strftime.
std::string localNow(const char* format);

// Sends the log to another stream (the window process writes to a file). Not owned.
void setLogSink(FILE* sink);

}  // namespace torvane
