/*
 * Pins two start-up decisions: which Mode chooseMode returns for a program path and its arguments,
 * and which address listenAddress takes from the environment, where an empty variable counts as
 * unset.
 */
#include "modes/modes.h"

#include "cloud/start.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(Entry, ModeTable) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    Mode want;
  };
  // The argument count matters for app: {"app"} gives Mode::app, but {"app", "more"} falls back to
  // cloud. The program's last path segment is compared without case and without .exe, so
  // /opt/ZULL.exe matches while zullx does not. Under that name app and out still win, but window
  // does not.
  const std::vector<Case> cases = {
      {"/usr/bin/torvane", {}, Mode::cloud},
      {"/usr/bin/torvane", {"app"}, Mode::app},
      {"/usr/bin/torvane", {"app", "more"}, Mode::cloud},
      {"/usr/bin/torvane", {"out"}, Mode::out},
      {"/usr/bin/torvane", {"out", "/tmp/s", "prog"}, Mode::out},
      {"/usr/bin/torvane", {"zull", "look"}, Mode::zullArg},
      {"/usr/bin/torvane", {"window"}, Mode::window},
      {"/usr/bin/torvane", {"window", "x"}, Mode::window},
      {"/usr/bin/torvane", {"serve"}, Mode::cloud},
      {"/opt/ZULL.exe", {"look"}, Mode::zullCalled},
      {"zull", {}, Mode::zullCalled},
      {"/bin/Zull", {"window"}, Mode::zullCalled},
      {"/bin/zull", {"app"}, Mode::app},
      {"/bin/zull", {"out", "a", "b"}, Mode::out},
      {"/bin/zullx", {}, Mode::cloud},
      {"/bin/zull.d/torvane", {}, Mode::cloud},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int(chooseMode(c.program, c.args)), int(c.want)) << c.program << " " << c.args.size();
  }
}

TEST(Entry, ListenAddressDefaultsWhenEmpty) {
  setenv("TORVANE_ADDR", "", 1);
  EXPECT_EQ(listenAddress(), ":3000");
  setenv("TORVANE_ADDR", "127.0.0.1:9", 1);
  EXPECT_EQ(listenAddress(), "127.0.0.1:9");
  unsetenv("TORVANE_ADDR");
  EXPECT_EQ(listenAddress(), ":3000");
}

}  // namespace
}  // namespace torvane
