#pragma once
// What the machine lends the agent's seat: the place a folder sits in, the stream's reader, and a person's writes
// noted for the keeper of the checkout that holds them.
#include <string>

#include "live/seats.h"

namespace torvane {

// The folder's home place: a folder at least three levels below the desktop folder (account, place, more) sits in
// the place two levels down; any other folder is its own place.
SeatHome seatHome(const std::string& folder);

// Notes that a person wrote the path of the place, with the file's stamp, in its checkout's keeper.
void noteGesture(const std::string& placeID, const std::string& path);

// The seats' part of the machine.
SeatPlaces machineSeats();

}  // namespace torvane
