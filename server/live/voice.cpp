/*
 * Refuses the three voice endpoints with the same notBuiltYet answer, whatever the request holds
 * and whichever account is signed in.
 */
#include "live/voice.h"

#include "places/refusals.h"

namespace torvane {

void handleVoiceEar(ResponseWriter& w, Request& r, const std::string& account) { refuse(w, notBuiltYet); }
void handleVoiceEnd(ResponseWriter& w, Request& r, const std::string& account) { refuse(w, notBuiltYet); }
void handleVoiceMouth(ResponseWriter& w, Request& r, const std::string& account) { refuse(w, notBuiltYet); }

}  // namespace torvane
