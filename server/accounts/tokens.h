#pragma once
// Signed tokens: text fields in the open with a short MAC made with the file key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// Reads "./data/secret" (relative to the working folder) when it holds at least 32
// bytes, else makes a new key there; keeps it for the life of the process.
void loadFileKeySecret();
// The key in use; tests set their own.
const std::string& fileKey();
void setFileKey(std::string key);

// HMAC-SHA256 with the key over the texts in order.
std::string hmacOf(std::string_view key, const std::vector<std::string_view>& texts);
// payload "." mac: the fields as a JSON array in unpadded URL-safe Base64, and 16 MAC bytes.
std::string signedToken(const std::string& kind, const std::vector<std::string>& fields);
// The fields of a token of that kind, plain (no scope) or scoped ("~" and the scoped MAC).
std::optional<std::vector<std::string>> signedOf(const std::string& kind, std::string_view token,
                                                 const std::optional<std::string>& scope = std::nullopt);
// A decimal Unix time not yet past.
bool young(std::string_view text);
// A "key" token for the person and word proof, good for 12 hours.
std::string wordKey(const std::string& person, const std::string& proof);
// The 16 MAC bytes of a kind's payload.
std::string tokenMac(const std::string& kind, std::string_view payload);

}  // namespace torvane
