#pragma once
// Signed tokens and the file key that signs them.

namespace torvane {

// Reads "./data/secret", relative to the working folder, or makes a new key there.
void loadFileKeySecret();

}  // namespace torvane
