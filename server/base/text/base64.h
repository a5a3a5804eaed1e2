#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// Standard Base64 with padding, and the URL alphabet without padding.
std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);
std::string base64URLEncode(std::string_view data);
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace torvane
