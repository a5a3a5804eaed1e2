#pragma once
// Short digests of text, as hex.
#include <cstddef>
#include <string>
#include <string_view>

namespace torvane {

// The first n bytes (at most 32) of the SHA-256 of the text, as 2n hex digits.
std::string shortHash(std::string_view text, size_t n);

// Git's object id of a blob of these bytes: 40 lower-case hex digits of SHA-1 over "blob ", the length in
// decimal, a NUL byte and the bytes.
std::string blobID(std::string_view bytes);

// Called first thing in a process: OpenSSL's own cleanup at exit would take away the per-thread state of threads
// still running then (connections being answered), so it is left to the end of the process instead.
void keepCryptoToExit();

}  // namespace torvane
