#include "accounts/landing.h"

namespace torvane {

// Landing is being built; until then a received letter is dropped.
void landLetter(const SesNote& note) {}

}  // namespace torvane
