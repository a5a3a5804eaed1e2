/*
 * Parks the calling thread for good once it reaches the step named by an environment variable.
 */
#include "base/test_pause.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/settings.h"

namespace torvane {

void pauseIfAsked(const char* setting, const std::string& step, const std::string& words) {
  // An unset variable reads as empty, so an empty step would match it and pause.
  if (envText(setting) != step) return;
  logLine("test pause: " + words);
  // Never returns, so whatever the caller holds at this point stays held.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void testPause(const std::string& step, const std::string& what) {
  pauseIfAsked("TORVANE_TEST_PAUSE", step, step + " at " + what);
}

}  // namespace torvane
