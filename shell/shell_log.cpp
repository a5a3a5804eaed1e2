/*
 * Stamps each message with local time to the microsecond and writes it as one flushed line to a
 * sink shared by the process, standard error until another is set.
 */
#include "shell/shell_log.h"

#include <sys/time.h>

#include <ctime>
#include <mutex>

namespace torvane::shell {

namespace {
std::mutex logMu;
FILE* logSink = nullptr;

void logAt(const char* level, const std::string& text) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%02d%02d/%02d%02d%02d.%06ld", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<long>(tv.tv_usec));
  // Held through the flush, so lines from two threads don't mix and the sink can't change halfway.
  std::lock_guard<std::mutex> hold(logMu);
  FILE* out = logSink ? logSink : stderr;
  fprintf(out, "[%s:%s:zull] %s\n", stamp, level, text.c_str());
  fflush(out);
}
}  // namespace

void logError(const std::string& text) { logAt("ERROR", text); }
void logInfo(const std::string& text) { logAt("INFO", text); }
void setShellLogSink(FILE* sink) {
  std::lock_guard<std::mutex> hold(logMu);
  logSink = sink;
}

}  // namespace torvane::shell
