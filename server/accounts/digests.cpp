#include "accounts/digests.h"

namespace torvane {

// The digests keep no marks yet: nothing is sent, so nothing needs marking.

void resumeLetters() {}
void sendDueLetters(std::chrono::system_clock::time_point now) {}
void sawAll(const PlaceLoc& at, const std::vector<std::string>& people) {}
void toldAll(const std::string& owner, const std::string& name, const std::string& person) {}

}  // namespace torvane
