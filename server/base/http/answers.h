#pragma once
// Every handler answers failures and JSON the same way: a refusal carries its own
// status and words; any other error gets the status and words the handler names.
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/result.h"

namespace torvane {

// refuseOr with 400 and the error's own text.
void refuse(ResponseWriter& w, const Error& err);
// The error's refusal when it is or wraps one, else the given code and words.
void refuseOr(ResponseWriter& w, const Error& err, int code, std::string_view words);

// Content-Type application/json and the value in wire form with a newline.
void writeJSON(ResponseWriter& w, const nlohmann::json& value);
void writeJSON(ResponseWriter& w, const nlohmann::ordered_json& value);

// The body up to 4096 bytes, trimmed; an error when reading failed or it was
// longer (the text then holds what was read, and the connection closes after).
Result<std::string> smallBody(ResponseWriter& w, Request& r);

// Decodes the first JSON value of the body (at most 1 MiB) into out. On failure it
// answers 400 "bad request" and returns true.
bool badJSONValue(ResponseWriter& w, Request& r, nlohmann::json& out);
template <class T>
bool badJSON(ResponseWriter& w, Request& r, T& target) {
  nlohmann::json v;
  if (badJSONValue(w, r, v)) return true;
  try {
    if constexpr (std::is_same_v<T, nlohmann::json>) target = std::move(v);
    else target = v.get<T>();
  } catch (const std::exception&) {
    httpError(w, "bad request", 400);
    return true;
  }
  return false;
}

// The Accept header holds "application/json".
bool wantsJSON(const Request& r);

}  // namespace torvane
