#pragma once
// Watches sockets for the client going away while a handler runs, so that the
// request's Context is cancelled at once rather than at the next failed write.
#include <cstdint>
#include <functional>

namespace torvane {

// Calls fn once (on the watcher's thread) when the peer of fd hangs up. The id
// given back stops the watch; it must be stopped before fd is closed.
uint64_t watchHangup(int fd, std::function<void()> fn);
void stopHangupWatch(int fd, uint64_t id);

}  // namespace torvane
