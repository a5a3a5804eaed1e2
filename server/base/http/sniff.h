#pragma once
// Guessing an answer's media type from its first bytes, for handlers that set no Content-Type.
#include <string>
#include <string_view>

namespace torvane {

// Only the first 512 bytes are looked at; anything past them never changes the answer.
// Never empty: "application/octet-stream" when the bytes look binary and match no signature.
std::string sniffContentType(std::string_view data);

}  // namespace torvane
