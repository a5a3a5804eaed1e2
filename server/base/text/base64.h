#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

// Standard Base64 with padding, and the URL alphabet without padding.
std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);
std::string base64URLEncode(std::string_view data);
std::optional<std::string> base64URLDecode(std::string_view text);

// base64Decode into out, which has base64DecodeRoom bytes; how many it wrote, none when the text is not Base64.
// Whole blocks are decoded at once where the processor can.
size_t base64DecodeRoom(std::string_view text);
std::optional<size_t> base64DecodeInto(std::string_view text, char* out);
// Base64 as letters carry it: line breaks and any other byte off the alphabet skipped, up to the first "=";
// at most limit bytes.
std::string base64DecodeLines(std::string_view text, size_t limit);

}  // namespace torvane
