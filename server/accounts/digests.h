#pragma once
// Chat digests: the letters that tell people what was said while they were away.
#include <chrono>
#include <string>
#include <vector>

#include "places/repos.h"

namespace torvane {

// Letters that were being sent when the process stopped are marked unsent again.
void resumeLetters();
// Sends every letter that is due at the given time, each on a task of its own.
void sendDueLetters(std::chrono::system_clock::time_point now);
// Every chat of the place counts as seen by these people, so older messages send them no letter.
void sawAll(const PlaceLoc& at, const std::vector<std::string>& people);
// What the person was shown of the place's chats counts as told, so no digest repeats it.
void toldAll(const std::string& owner, const std::string& name, const std::string& person);

}  // namespace torvane
