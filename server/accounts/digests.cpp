#include "accounts/digests.h"

namespace torvane {

void resumeLetters() {}
void sendDueLetters(std::chrono::system_clock::time_point now) {}
void sawAll(const PlaceLoc& at, const std::vector<std::string>& people) {}

}  // namespace torvane
