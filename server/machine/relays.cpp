#include "machine/relays.h"

namespace torvane {

// No relay runs until the machine's client of the service is built.
bool relayOpen(const std::string& key) { return false; }

}  // namespace torvane
