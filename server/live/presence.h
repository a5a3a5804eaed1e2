#pragma once
// Presence: who is looking at a place right now and where in it, one record per
// session, listed only for sessions with a live stream.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "places/records.h"

#include "base/text/hashes.h"

namespace torvane {

// The key's rows, one per session with a live stream, sorted by id.
std::vector<HereRow> here(const std::string& key);

// Stores a session's record and spreads it. folder is the local place's folder on
// the machine (the record then also goes to the service); "" on the service.
void setHere(const std::string& folder, const std::string& key, const std::string& session, std::string_view text);

// What the machine side adds to presence: whether it relays a key's stream from the service (its own notices then
// stay unsent), and sending a local place's record to the service. Nothing is set on the service.
struct HereRelay {
  std::function<bool(const std::string& key)> relayed;
  using Send = std::function<void(const std::string& folder, const std::string& session, const std::string& record)>;
  Send send;
};
void setHereRelay(HereRelay r);

// The key's `presence` notice to its own subscribers.
void broadcastHere(const std::string& key);
// The place's `here` notice on its owner's account stream, to those who may see it.
void showHere(const std::string& placeID);

// The address under which a key is shown.
std::string addressOf(const std::string& key);

}  // namespace torvane
