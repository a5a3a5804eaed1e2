/*
 * Log lines go out whole from whichever thread: logf formats its arguments, logLine adds the time
 * and any missing newline, and one mutex guards both the choice of stream and the write.
 */
#include "base/log.h"

#include <cstdarg>
#include <ctime>
#include <mutex>

namespace torvane {
namespace {
std::mutex logMu;
FILE* logSink = nullptr;
}  // namespace

void setLogSink(FILE* sink) {
  std::lock_guard<std::mutex> lock(logMu);
  logSink = sink;
}

std::string localNow(const char* format) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, format, &local);
  return std::string(stamp, n);
}

void logLine(const std::string& text) {
  std::string line = localNow("%Y/%m/%d %H:%M:%S") + " " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(logMu);
  FILE* out = logSink ? logSink : stderr;
  fwrite(line.data(), 1, line.size(), out);
  fflush(out);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // Measuring uses up an argument list, so this pass runs on a copy and the one that fills text
  // runs on ap itself.
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), size_t(n) + 1, fmt, ap);
  va_end(ap);
  logLine(text);
}

}  // namespace torvane
