#pragma once
// The machine's relays of the service's event streams.
#include <string>

namespace torvane {

// Whether this machine relays the key's stream from the service.
bool relayOpen(const std::string& key);
// Presence on the machine: relayed keys keep their own notices, and local places' records go to the service.
// The machine server installs it as it starts.
void makeHereRelay();

// A share of a folder's event bridge, for one stream of a path; bridgeRelease gives it back. The bridge counts
// its holders by id and path.
void bridgeAcquire(const std::string& root, const std::string& id, const std::string& path);
void bridgeRelease(const std::string& id, const std::string& path);
// How many shares the id's bridge holds for the path.
int bridgeHolders(const std::string& id, const std::string& path);

}  // namespace torvane
