#pragma once
// Waiting for something that happens on another task, with a generous bound.
#include <chrono>
#include <functional>
#include <thread>

namespace torvane::testing {

// Whether the test holds within the time, looked at every 20 ms.
inline bool eventually(const std::function<bool()>& test, std::chrono::seconds within = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return test();
}

}  // namespace torvane::testing
