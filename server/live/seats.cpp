#include "live/seats.h"

namespace torvane {

// Agents run only on the machine; the service seats none, so these find nothing to move or stop.
void agentWent(const std::string& placeID, const std::string& agent, const std::string& path) {}

void gestured(const std::string& placeID, const std::string& path) {}

bool stopRun(const std::string& key, const std::string& session) { return false; }

}  // namespace torvane
