#pragma once
// Letter tries, paced: every try of every letter of the process waits for the one shared tick, so about ten tries
// a second leave at most, and a letter that fails waits longer before each further try.
#include <chrono>
#include <functional>

#include "base/result.h"

namespace torvane {

constexpr int kLetterTries = 4;

// How paced waits: tests hand in their own.
struct Pacing {
  std::function<void(std::chrono::milliseconds)> sleep;  // before tries 2, 3 and 4
  std::function<void()> tick;                            // before every try; letterTick by default
};

// Waits for the next tick of the shared 100 ms ticker; a tick that nobody waits for is lost.
void letterTick();
// Runs send up to 4 times, sleeping (try - 1) squared times 10 seconds before tries 2 to 4; whether one succeeded.
bool paced(const std::function<Err()>& send, const Pacing& pacing = {});

}  // namespace torvane
