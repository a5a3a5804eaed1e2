#pragma once
// The one JSON writer for everything sent on the wire. nlohmann's own dump() is
// not used for answers: it neither escapes <, >, &, U+2028/2029 nor formats
// numbers the way clients expect, and it throws on invalid UTF-8.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvane {

// Compact encoding. nlohmann::json objects come out with keys in sorted byte
// order (maps); nlohmann::ordered_json objects keep insertion order (records
// whose field order is fixed).
std::string toWire(const nlohmann::json& v);
std::string toWire(const nlohmann::ordered_json& v);

// The same followed by one newline, as every JSON answer ends.
std::string wireLine(const nlohmann::json& v);
std::string wireLine(const nlohmann::ordered_json& v);

// Appends one JSON string literal (with quotes) by the same escaping rules,
// for output built by hand.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace torvane
