#pragma once
// The agent's seat in a place and the writes a person made through the server: both
// matter only to the folders the machine keeps, never to a place on the service.
#include <functional>
#include <string>
#include <utility>

#include "places/records.h"

namespace torvane {

// Moves the named agent's presence to the path of the place it touched.
void agentWent(const std::string& placeID, const std::string& agent, const std::string& path);
// Notes a write made on a person's behalf, for the keeper of the checkout holding it.
void gestured(const std::string& placeID, const std::string& path);
// Stops the agent run seated in the place's row (the row id of its session); false when none is.
bool stopRun(const std::string& key, const std::string& row);

// The place a folder sits in: the place's folder, its id, and where in it the folder is ("" for the place itself).
struct SeatHome {
  std::string folder, id, sub;
};
// What the machine lends the seats; on the service nothing is set, and no agent is ever seated or moved.
struct SeatPlaces {
  std::function<SeatHome(const std::string& folder)> home;
  std::function<std::string(const std::string& id)> rootOf;
  // Who a seat's stream is read as.
  std::function<std::string(const std::string& folder, const std::string& id)> listener;
  // Held while a seat sits, so the service sees it too; answers its release.
  std::function<std::function<void()>(const std::string& folder, const std::string& id, const std::string& session)>
      relay;
  std::function<void(const std::string& placeID, const std::string& path)> gestured;
};
void setSeatPlaces(SeatPlaces p);

// A session of its own in the place, listed with the record for as long as it sits.
struct Sitting {
  std::string session;
  std::function<void()> leave;
};
Sitting sit(const std::string& folder, const std::string& id, const HereAt& record);

struct Seat {
  std::function<void()> leave;
  // The line of what the agent does now, and the path it moved to inside the folder ("" stays where it is).
  std::function<void(const std::string& line, const std::string& path)> doing;
};
// Seats the agent for the chat in the folder's place; stop is called when someone throws the seat away.
Seat sitFor(const std::string& folder, const std::string& agent, const std::string& chat, std::function<void()> stop);

// The line a tool call shows, and the path it moves the seat to ("" when it moves nowhere).
std::pair<std::string, std::string> doingOf(const std::string& folder, const std::string& tool,
                                            const std::string& input);

// Moves the one seated agent of the key (of that name, when one is given) to the path.
void agentAt(const std::string& key, const std::string& folder, const std::string& agent, const std::string& path);

}  // namespace torvane
