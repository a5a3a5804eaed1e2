#include "accounts/digests.h"

namespace torvane {

void resumeLetters() {}
void sendDueLetters(std::chrono::system_clock::time_point now) {}

}  // namespace torvane
