/*
 * Turns errors and JSON values into HTTP answers and reads request bodies under a size limit. A
 * refusal carried by an error wins over the status and words the handler offers. smallBody leaves
 * the answer to its caller, while badJSONValue has already sent one when it returns true.
 */
#include "base/http/answers.h"

#include <sstream>

#include "base/json/json.h"
#include "base/text/strings.h"

namespace torvane {

void refuse(ResponseWriter& w, const Error& err) { refuseOr(w, err, 400, err.text()); }

void refuseOr(ResponseWriter& w, const Error& err, int code, std::string_view words) {
  if (const auto& r = err.refusal()) return httpError(w, r->words, r->code);
  httpError(w, words, code);
}

void writeJSON(ResponseWriter& w, const nlohmann::json& value) {
  w.header().set("Content-Type", "application/json");
  w.write(wireLine(value));
}

// ordered_json keeps keys in the order they were added; passing it as plain json would sort them.
void writeJSON(ResponseWriter& w, const nlohmann::ordered_json& value) {
  w.header().set("Content-Type", "application/json");
  w.write(wireLine(value));
}

Result<std::string> smallBody(ResponseWriter& w, Request& r) {
  constexpr size_t kLimit = 4096;
  bool tooLong = false;
  auto got = r.readUpTo(kLimit, &tooLong);
  if (!got) return got.error();
  // Part of the body is still unread, so the connection can't serve another request.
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
      // tellg gives -1 once parsing has hit the end of the text. In a cut body, digits running up
      // to the limit might go on, so they are refused; an object closed before it passes.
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
