/*
 * Keeps one signal per held key under a single mutex: the caller whose insert succeeds holds the
 * gate, later callers get that entry's signal, and opening erases the entry.
 */
#include "keeper/key_gates.h"

namespace torvane {

KeyGates::Held KeyGates::wait(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto [it, fresh] = held_.try_emplace(key);
  return Held{it->second, !fresh};
}

bool KeyGates::shut(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  return held_.count(key) > 0;
}

Signal KeyGates::passed(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = held_.find(key); it != held_.end()) return it->second;
  Signal open;
  open.close();
  return open;
}

void KeyGates::open(const std::string& key) {
  Signal s;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    s = it->second;
    held_.erase(it);
  }
  // Closed after the erase and outside the lock, so a woken task that asks for the key again finds
  // it free.
  s.close();
}

KeyGates& cloneGates() {
  static auto* g = new KeyGates();  // lives for the process
  return *g;
}

KeyGates& idGates() {
  static auto* g = new KeyGates();
  return *g;
}

}  // namespace torvane
