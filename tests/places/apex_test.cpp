/*
 * Checks how apexAt joins path parts behind the domain taken from TORVANE_SERVICE_DOMAIN and
 * cleans the result.
 */
#include "places/apex.h"

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"

namespace torvane {
namespace {

TEST(ApexAt, OneCleanPathOnTheServiceDomain) {
  testing::ScopedEnv env;
  env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  // The parts are cleaned as one path: {"a//b", "./c", "d/../e"} joins to a//b/./c/d/../e, which
  // comes out as a/b/c/e.
  const std::vector<Case> cases = {
      {{}, "torvane.test"},
      {{""}, "torvane.test"},
      {{"ann"}, "torvane.test/ann"},
      {{"ann", "name/"}, "torvane.test/ann/name/"},
      {{"ann", "", "notes"}, "torvane.test/ann/notes"},
      {{"ann/", "notes"}, "torvane.test/ann/notes"},
      {{"ann", "notes/", ""}, "torvane.test/ann/notes"},  // only the last part's slash is kept
      {{"a//b", "./c", "d/../e"}, "torvane.test/a/b/c/e"},
      {{"..", "..", "x"}, "torvane.test/x"},  // never above the domain
      {{"/"}, "torvane.test/"},
      {{"ann", ".chats", "id"}, "torvane.test/ann/.chats/id"},
  };
  for (const auto& c : cases) {
    std::string at;
    // The brackets tell {} from {""} in a failure message: the first prints nothing, the second
    // [].
    for (const auto& p : c.parts) at += "[" + p + "]";
    EXPECT_EQ(apexAt(c.parts), c.want) << at;
  }
}

}  // namespace
}  // namespace torvane
