/*
 * Defines each shared refusal once, a status with the words sent for it, so that handlers in
 * different parts answer the same case alike.
 */
#include "places/refusals.h"

namespace torvane {

const Refusal noSuchPath{404, "no such path"};
const Refusal notYours{403, "not yours"};
const Refusal notAllowed{405, "method not allowed"};
const Refusal noRoom{402, "storage limit reached"};
const Refusal serverError{500, "server error"};
// A success status held as a Refusal, so code that handles these values can't take each one for a
// 4xx or 5xx.
const Refusal codeSent{202, "a code went to your email"};
const Refusal badFace{400, "a face is an image of 2MB at most"};
const Refusal badLight{400, "a light is light or dark"};
const Refusal voiceNotSetUp{503, "voice isn't set up"};
const Refusal voiceAway{502, "voice is away"};
const Refusal voiceHasNoHands{
    403,
    "nothing was done: the voice goes, reads and says, and has no hands. a change is claude's: go to where the thing "
    "is, then `zull say` alone says to claude what they asked"};
const Refusal claudeNotHere{503,
                            "claude isn't on this computer yet: it's on its way. sign in to it, then say it again"};
const Refusal notBuiltYet{501, "not built yet"};

}  // namespace torvane
