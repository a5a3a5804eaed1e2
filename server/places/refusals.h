#pragma once
// The refusals that the parts of the system share, with the answer helpers that send them.
#include "base/http/answers.h"
#include "base/result.h"

namespace torvane {

// The refusals that several parts of the system share.
extern const Refusal noSuchPath;       // 404 "no such path"
extern const Refusal notYours;         // 403 "not yours"
extern const Refusal notAllowed;       // 405 "method not allowed"
extern const Refusal noRoom;           // 402 "storage limit reached"
extern const Refusal serverError;      // 500 "server error"
extern const Refusal codeSent;         // 202 "a code went to your email"
extern const Refusal badFace;          // 400 "a face is an image of 2MB at most"
extern const Refusal badLight;         // 400 "a light is light or dark"
extern const Refusal voiceNotSetUp;    // 503 "voice isn't set up"
extern const Refusal voiceAway;        // 502 "voice is away"
extern const Refusal voiceHasNoHands;  // 403, the voice only goes, reads and says
extern const Refusal claudeNotHere;    // 503, the agent is not installed yet
// Answered by handlers whose own work is not in this build yet.
extern const Refusal notBuiltYet;  // 501 "not built yet"

}  // namespace torvane
