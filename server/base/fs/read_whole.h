#pragma once
// Reading a whole file by its plain path.
#include <string>

namespace torvane {

// The file's bytes; false, and out untouched, when it can't be opened. A read that fails gives what came before it
// (nothing, for a folder).
bool readWhole(const std::string& path, std::string& out);
// The file's bytes, or "" when it can't be read.
std::string readWhole(const std::string& path);

}  // namespace torvane
