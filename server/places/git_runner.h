#pragma once
// The git runner, places as repositories, the place gate and branches.

namespace torvane {

// Settles every place and branch once: what is uncommitted is committed.
void settleTrees();

}  // namespace torvane
