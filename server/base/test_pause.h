#pragma once
// A step where a test may stop the program for good, to kill it there: only tests set the setting that names it.
#include <string>

namespace torvane {

// When the setting's value is the step: logs "test pause: " and the words, then never returns.
void pauseIfAsked(const char* setting, const std::string& step, const std::string& words);
// The same under TORVANE_TEST_PAUSE, with the words "STEP at WHAT".
void testPause(const std::string& step, const std::string& what);

}  // namespace torvane
