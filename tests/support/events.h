#pragma once
// Reading what the live code sent, in tests.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/events.h"

namespace torvane::testing {

// Every text waiting in a stream's channel, in order.
inline std::vector<std::string> drain(EventChan& ch) {
  std::vector<std::string> out;
  while (auto item = ch.tryRecv()) out.push_back(*item->text);
  return out;
}

// The logged events of a key after a seq, decoded.
inline std::vector<nlohmann::json> eventsOf(const std::string& key, int64_t after) {
  std::vector<nlohmann::json> out;
  for (const auto& e : logSince(key, after).events) out.push_back(nlohmann::json::parse(*e.msg));
  return out;
}

}  // namespace torvane::testing
