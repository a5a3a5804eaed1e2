#pragma once
// The agent's seat in a place and the writes a person made through the server: both
// matter only to the folders the machine keeps, never to a place on the service.
#include <functional>
#include <string>

namespace torvane {

// Moves the named agent's presence to the path of the place it touched.
void agentWent(const std::string& placeID, const std::string& agent, const std::string& path);
// Notes a write made on a person's behalf, for the keeper of the checkout holding it.
void gestured(const std::string& placeID, const std::string& path);
// What the machine does with such a write; nothing on the service.
void setGestureHook(std::function<void(const std::string& placeID, const std::string& path)> hook);
// Stops the agent run seated in the session; false when none is.
bool stopRun(const std::string& key, const std::string& session);

}  // namespace torvane
