#pragma once
// Gates by key that one task holds while others wait for it to open: a clone into a folder, a place arriving under
// its id.
#include <map>
#include <mutex>
#include <string>

#include "base/task/task.h"

namespace torvane {

class KeyGates {
 public:
  struct Held {
    Signal opened;
    bool taken = false;  // another task holds the gate: wait on opened
  };
  // The first caller holds the gate (taken false) until it opens it; later callers get its signal to wait on.
  Held wait(const std::string& key);
  // Whether the gate is held.
  bool shut(const std::string& key);
  // What to wait on: the held gate's signal, or one already closed when nobody holds the gate.
  Signal passed(const std::string& key);
  // Forgets the gate and wakes every waiter.
  void open(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Signal> held_;
};

// The gates of folders being cloned or made places, by folder path.
KeyGates& cloneGates();
// The gates of ids whose place is arriving on the machine, by local id.
KeyGates& idGates();

}  // namespace torvane
