#pragma once
// The tests' platform: the service's to begin with, changed part by part by a test and put in with use(); the
// service's comes back when it goes.
#include <utility>

#include "cloud/platform.h"

namespace torvane::testing {

class TestPlatform {
 public:
  TestPlatform() : parts(servicePlatform()) {}
  ~TestPlatform() { usePlatform(servicePlatform()); }
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  void use() { usePlatform(parts); }

  Platform parts;
};

}  // namespace torvane::testing
