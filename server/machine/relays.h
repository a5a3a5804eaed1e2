#pragma once
// The machine's relays of the service's event streams.
#include <string>

namespace torvane {

// Whether this machine relays the key's stream from the service.
bool relayOpen(const std::string& key);
// Presence on the machine: relayed keys keep their own notices, and local places' records go to the service.
// The machine server installs it as it starts.
void makeHereRelay();

}  // namespace torvane
