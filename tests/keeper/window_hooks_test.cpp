#include "keeper/window_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane {
namespace {

// Without a window every hook answers that there is none; the window's own take their places, and those it
// leaves out keep doing nothing.
TEST(WindowHooks, DefaultsDoNothingUntilTheWindowSetsItsOwn) {
  auto none = windowHooks();
  EXPECT_FALSE(none->unseen());
  none->relaunch();
  EXPECT_FALSE(none->hand("look").has_value());
  EXPECT_FALSE(none->open("https://example.org"));
  none->keepTabs({"a", "b"});

  int relaunched = 0;
  std::vector<std::string> kept;
  WindowHooks mine;
  mine.relaunch = [&] { relaunched++; };
  mine.keepTabs = [&](const std::vector<std::string>& names) { kept = names; };
  setWindowHooks(mine);
  auto set = windowHooks();
  set->relaunch();
  set->keepTabs({"x"});
  EXPECT_EQ(relaunched, 1);
  EXPECT_EQ(kept, std::vector<std::string>{"x"});
  EXPECT_FALSE(set->unseen());
  EXPECT_FALSE(set->hand("look").has_value());
  EXPECT_FALSE(set->open("https://example.org"));
  // What was taken before keeps the defaults it had.
  none->relaunch();
  EXPECT_EQ(relaunched, 1);
  setWindowHooks(WindowHooks());
  windowHooks()->relaunch();
  EXPECT_EQ(relaunched, 1);
}

}  // namespace
}  // namespace torvane
