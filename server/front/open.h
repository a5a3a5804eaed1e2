#pragma once
// Opening by address: a POST of "owner/name", an owner alone, nothing, or a link gives the place's base.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "places/place.h"

namespace torvane {

// POST /open: the body's first line is the address, the rest the place's word.
void handleOpen(ResponseWriter& w, Request& r);

// The way from an account name to that account's own space as it sees it.
using HomeOf = std::function<PlaceFound(const std::string& name)>;
// base "/" id as plain text, or with JSON wanted the place's self with its mail, presence, the caller's own
// space under "me" and the url.
void answerOpen(ResponseWriter& w, Request& r, Place& place, const std::string& base, const HomeOf& home);
// The account space of that name as that account sees it, found when the account exists.
PlaceFound cloudHome(const std::string& name);
// The address a link names: its path on the service domain, or owner/name/path on a custom domain the service
// serves; none for any other link.
std::optional<std::string> addressOfURL(std::string_view text);

// How long a wrong word holds its address line's gate.
inline constexpr std::chrono::milliseconds kWrongWordHold{1000};
// Holds the address line's word gate alone for the time: wrong words for one line go one at a time.
void holdWordGate(const std::string& line, std::chrono::milliseconds hold = kWrongWordHold);
// The word gates in use now: each lives only while a wrong word holds or waits for it.
size_t wordGatesInUse();

}  // namespace torvane
