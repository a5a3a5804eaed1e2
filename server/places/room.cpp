#include "places/room.h"

namespace torvane {

void sweepLeftovers(std::chrono::system_clock::time_point now) {}
void warnOfRoom(int64_t freeBytes) {}

}  // namespace torvane
