#pragma once
// Chat digests: the letters that tell people what was said while they were away.
#include <chrono>

namespace torvane {

// Letters that were being sent when the process stopped are marked unsent again.
void resumeLetters();
// Sends every letter that is due at the given time, each on a task of its own.
void sendDueLetters(std::chrono::system_clock::time_point now);

}  // namespace torvane
