// The one start-up wires the layers together: a write through a store reaches its keeper, and a stream's join
// only lets an existing keeper look.
#include <gtest/gtest.h>

#include "keeper/keeper.h"
#include "live/events.h"
#include "places/disk_store.h"
#include "places/place_fixture.h"
#include "places/repos.h"

namespace torvane {
namespace {

class Tables : public testing::PlaceFixture {};

TEST_F(Tables, AJoinMakesNoKeeperAndAWriteMakesOne) {
  std::string id = place("ann", "notes");
  std::string folder = placeDir("ann", "notes");
  ASSERT_TRUE(keepersAt(folder).empty());

  auto joined = join(id, "ann", "");
  EXPECT_TRUE(keepersAt(folder).empty());
  joined.leave();

  DiskStore store(folder, id, "ann", PlaceLoc{"ann", "notes"}, "own");
  StringBody body{"hello\n"};
  ASSERT_FALSE(store.put("a.md", body));
  auto kept = keepersAt(folder);
  ASSERT_EQ(kept.size(), 1u);
  std::lock_guard<std::mutex> lock(kept[0]->mu);
  EXPECT_EQ(kept[0]->who, "ann");
}

}  // namespace
}  // namespace torvane
