#include "accounts/tokens.h"

namespace torvane {

void loadFileKeySecret() {}

}  // namespace torvane
