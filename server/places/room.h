#pragma once
// Storage room and disk upkeep.
#include <chrono>
#include <cstdint>

namespace torvane {

// Removes what interrupted work left behind, older than its time.
void sweepLeftovers(std::chrono::system_clock::time_point now);
// Given the free bytes of the root's disk (-1 when unknown), keeps the low-disk marker.
void warnOfRoom(int64_t freeBytes);

}  // namespace torvane
