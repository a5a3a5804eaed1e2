#pragma once
// The machine's relays of the service's event streams.
#include <string>

namespace torvane {

// Whether this machine relays the key's stream from the service.
bool relayOpen(const std::string& key);

}  // namespace torvane
