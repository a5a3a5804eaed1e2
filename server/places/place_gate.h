#pragma once
// The place gate: one read-write lock per key (a place id, a branch id, or any text a
// caller picks), made on first use and never removed.
#include <functional>
#include <string>

#include "base/task/gate.h"

namespace torvane {

Gate& placeGate(const std::string& key);
// Takes the key's gate, shared or exclusive; the answer releases it. An empty key
// takes nothing.
std::function<void()> lockPlace(const std::string& key, bool shared);
// Takes the gate exclusive only when it is free at once; an empty function when not.
std::function<void()> tryLockPlace(const std::string& key);

}  // namespace torvane
