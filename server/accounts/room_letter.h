#pragma once
// The letter that warns the instance's owners when the shared disk is filling up.
#include <cstdint>

namespace torvane {

// Given the free bytes of the root's disk (-1 when unknown), warns the instance's
// owners by letter and keeps the low-disk marker.
void warnOfRoom(int64_t freeBytes);

}  // namespace torvane
