#pragma once
// `torvane window` beside a cloud `torvane` that holds ann's place "site" with one commit.
#include <gtest/gtest.h>

#include "e2e/window_fixture.h"

namespace torvane::testing {

class MachineWindow : public WindowServed {
 protected:
  void SetUp() override {
    ServedSite::SetUp();
    ASSERT_NO_FATAL_FAILURE(serveSiteAndMachine("3a1f9c2e-4b5d-4e6f-8a7b-1c2d3e4f5a6b"));
  }
};

}  // namespace torvane::testing
