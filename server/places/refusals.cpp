#include "places/refusals.h"

#include "base/text/strings.h"

#include <sstream>

#include "base/json/json.h"

namespace torvane {

const Refusal noSuchPath{404, "no such path"};
const Refusal notYours{403, "not yours"};
const Refusal notAllowed{405, "method not allowed"};
const Refusal noRoom{402, "storage limit reached"};
const Refusal serverError{500, "server error"};
const Refusal codeSent{202, "a code went to your email"};
const Refusal badFace{400, "a face is an image of 2MB at most"};
const Refusal badLight{400, "a light is light or dark"};
const Refusal voiceNotSetUp{503, "voice isn't set up"};
const Refusal voiceAway{502, "voice is away"};
const Refusal voiceHasNoHands{
    403,
    "nothing was done: the voice goes, reads and says, and has no hands. a change is claude's: go to where the thing "
    "is, then `zull say` alone says to claude what they asked"};
const Refusal claudeNotHere{503, "claude isn't on this computer yet: it's on its way. sign in to it, then say it again"};
const Refusal notBuiltYet{501, "not built yet"};

void refuse(ResponseWriter& w, const Error& err) { refuseOr(w, err, 400, err.text()); }

void refuseOr(ResponseWriter& w, const Error& err, int code, std::string_view words) {
  if (const auto& r = err.refusal()) return httpError(w, r->words, r->code);
  httpError(w, words, code);
}

void writeJSON(ResponseWriter& w, const nlohmann::json& value) {
  w.header().set("Content-Type", "application/json");
  w.write(wireLine(value));
}

void writeJSON(ResponseWriter& w, const nlohmann::ordered_json& value) {
  w.header().set("Content-Type", "application/json");
  w.write(wireLine(value));
}

Result<std::string> smallBody(ResponseWriter& w, Request& r) {
  constexpr size_t kLimit = 4096;
  bool tooLong = false;
  auto got = r.readUpTo(kLimit, &tooLong);
  if (!got) return got.error();
  if (tooLong) {
    w.closeAfterAnswer();
    return Error("http: request body too large");
  }
  return trimSpace(*got);
}

bool badJSONValue(ResponseWriter& w, Request& r, nlohmann::json& out) {
  constexpr size_t kLimit = 1 << 20;
  bool tooLong = false;
  auto got = r.readUpTo(kLimit, &tooLong);
  bool ok = got.ok();
  if (ok) {
    // Only the first value is read; what follows it is left alone. A value whose
    // end could only be told by reading past the limit was cut there.
    std::istringstream in(*got);
    try {
      in >> out;
      std::streampos end = in.tellg();
      if (tooLong && end < 0) ok = false;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    httpError(w, "bad request", 400);
    return true;
  }
  return false;
}

bool wantsJSON(const Request& r) { return r.header.get("Accept").find("application/json") != std::string::npos; }

}  // namespace torvane
