#pragma once
// The voice channel's endpoints; each runs with the signed-in account's name.
#include <string>

#include "base/http/request.h"

namespace torvane {

void handleVoiceEar(ResponseWriter& w, Request& r, const std::string& account);
void handleVoiceEnd(ResponseWriter& w, Request& r, const std::string& account);
void handleVoiceMouth(ResponseWriter& w, Request& r, const std::string& account);

}  // namespace torvane
