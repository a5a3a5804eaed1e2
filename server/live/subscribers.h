#pragma once
// The table of open streams and the presence records, under one read-write lock.
// Only the live code includes this.
#include <map>
#include <shared_mutex>

#include "live/events.h"
#include "live/presence.h"

namespace torvane {

struct Subscribers {
  std::shared_mutex mu;
  // key -> subscriber id -> entry; ids grow, so a key's entries stay in join order.
  std::map<std::string, std::map<uint64_t, SubEntry>> byKey;
  // key -> session -> the session's presence record.
  std::map<std::string, std::map<std::string, HereAt>> heres;
  uint64_t nextID = 1;
};

}  // namespace torvane
