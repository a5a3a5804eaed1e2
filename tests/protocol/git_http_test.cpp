/*
 * Checks how a git request path is split into owner, name and rest, and how large a push may be
 * given the room left and the free disk space. Both functions take plain values and return plain
 * values, so each test is a table of inputs with the results wanted, and no place has to be set
 * up.
 */
#include "protocol/git_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane {
namespace {

// Two answers are kept apart: shaped says the path looks like a git address, ok says that its
// owner and name are acceptable as well. A path can be shaped and still be refused, and then the
// pieces are filled in all the same.
TEST(GitPath, SplitsAtTheFirstDotGitAndRefusesWhatIsNoName) {
  struct Case {
    std::string path;
    bool shaped, ok;
    std::string owner, name, rest;
  };
  // The owner runs to the second slash, the name from there to the first ".git", and the rest
  // starts right after those four characters. In /alice/...git/info/refs the match begins at the
  // third dot, which leaves ".." as the name.
  const std::vector<Case> cases = {
      {"/alice/notes.git/info/refs", true, true, "alice", "notes", "/info/refs"},
      {"/alice/notes.git/git-receive-pack", true, true, "alice", "notes", "/git-receive-pack"},
      {"/alice/notes.git", true, true, "alice", "notes", ""},
      {"/alice/notes.git/", true, true, "alice", "notes", "/"},
      // The first ".git" decides, also inside a longer word.
      {"/alice/notes.github/x", true, true, "alice", "notes", "hub/x"},
      {"/alice/my.gitten.git/info/refs", true, true, "alice", "my", "ten.git/info/refs"},
      // No owner part: not a git path at all.
      {"/notes.git/info/refs", false, false, "", "", ""},
      {"/alice/notes/info/refs", false, false, "", "", ""},
      {"alice/notes.git/info/refs", false, false, "", "", ""},
      {"", false, false, "", "", ""},
      // The shape of one, with an owner or a name that is no name part.
      {"/alice/notes/.git/info/refs", true, false, "alice", "notes/", "/info/refs"},
      {"/alice/a/b.git/info/refs", true, false, "alice", "a/b", "/info/refs"},
      {"/../notes.git/info/refs", true, false, "..", "notes", "/info/refs"},
      {"/alice/...git/info/refs", true, false, "alice", "..", "/info/refs"},
      {"/alice/a..b.git/info/refs", true, false, "alice", "a..b", "/info/refs"},
      {"//notes.git/info/refs", true, false, "", "notes", "/info/refs"},
      {"/alice/.git/info/refs", true, false, "alice", "", "/info/refs"},
      {"/alice/.hidden.git/info/refs", true, false, "alice", ".hidden", "/info/refs"},
      {"/al ice/notes.git/info/refs", true, false, "al ice", "notes", "/info/refs"},
      {"/alice/no@te.git/info/refs", true, false, "alice", "no@te", "/info/refs"},
      {"/ali\\ce/notes.git/info/refs", true, false, "ali\\ce", "notes", "/info/refs"},
      // Paths come decoded: an escaped ".." arrives as one ("%2e%2e.git" as "...git").
      {"/alice/...git/git-receive-pack", true, false, "alice", "..", "/git-receive-pack"},
  };
  for (const auto& c : cases) {
    GitPath g = gitPath(c.path);
    EXPECT_EQ(g.shaped, c.shaped) << c.path;
    EXPECT_EQ(g.ok, c.ok) << c.path;
    // For a path without the shape, the pieces are not compared.
    if (c.shaped) {
      EXPECT_EQ(g.owner, c.owner) << c.path;
      EXPECT_EQ(g.name, c.name) << c.path;
      EXPECT_EQ(g.rest, c.rest) << c.path;
    }
  }
}

// The cap is the smaller of the room left and half of what is free beyond 1 GiB. With 1.5 GiB free
// that is (1.5 - 1) / 2 = 0.25 GiB, even if 5 GiB of room remain. A free space of -1 takes the
// disk out of the sum, and a room without a limit leaves the disk alone to decide. The result is
// not raised to zero: 10 bytes short of 1 GiB gives -5, so a caller has to expect negative caps.
TEST(PushCap, TheRoomLeftAndHalfTheDiskBeyondOneGiB) {
  constexpr int64_t GiB = 1073741824;
  struct Case {
    const char* what;
    RoomLeft room;
    int64_t free, cap;
  };
  const std::vector<Case> cases = {
      {"room smaller than the disk's share", {"ann", true, 1000}, 10 * GiB, 1000},
      {"1.5 GiB free caps a push at 0.25 GiB", {"ann", true, 5 * GiB}, GiB + GiB / 2, GiB / 4},
      {"free space unknown", {"ann", true, 5 * GiB}, -1, 5 * GiB},
      {"less than 1 GiB free", {"ann", true, 5 * GiB}, GiB - 10, -5},
      {"exactly 1 GiB free", {"ann", true, 5 * GiB}, GiB, 0},
      {"odd bytes are halved down", {"ann", true, 5 * GiB}, GiB + 3, 1},
      {"no limit, disk alone", {"", false, 0}, 3 * GiB, GiB},
  };
  for (const auto& c : cases) EXPECT_EQ(pushCap(c.room, c.free), c.cap) << c.what;
}

}  // namespace
}  // namespace torvane
