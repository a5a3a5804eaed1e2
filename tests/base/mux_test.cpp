/*
 * Exercises Mux routing through complete requests, along with the cleanPath helper. Handlers made
 * by says write their route's name and captured path values into the body, and serve runs one
 * request and returns the Recorder, so a single string comparison shows which route won and what
 * it captured. Redirects and refusals are checked through the status code and the Location header.
 */
#include "base/http/mux.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;

// The name is captured by value because the handler outlives this call. Captures follow it as "
// key=value", so the a-x-c route reached through /a/q/c writes "a-x-c x=q".
Handler says(const std::string& name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string values;
    for (const auto& [k, v] : r.pathValues) values += " " + k + "=" + v;
    w.write(name + values);
  };
}

// rawPath is overwritten after the request is built, so it is empty unless a test passes one.
Recorder serve(const Mux& mux, const std::string& method, const std::string& target, const std::string& rawPath = "") {
  Request r = makeRequest(method, target);
  r.rawPath = rawPath;
  Recorder w;
  mux.serve(w, r);
  return w;
}

TEST(Mux, MostSpecificPatternWins) {
  Mux mux;
  // Registered from the most general on purpose: order must not decide.
  mux.handle("/", says("root"));
  mux.handle("/a/", says("a-tree"));
  mux.handle("/a/{x}", says("a-one"));
  mux.handle("/a/b", says("a-b"));
  mux.handle("GET /a/b", says("get-a-b"));
  mux.handle("/a/{x}/c", says("a-x-c"));
  mux.handle("/a/b/", says("a-b-tree"));
  struct Case {
    std::string method, path, want;
  };
  // HEAD is answered by a GET route, while POST falls back to the pattern without a method. /a/b/c
  // fits both /a/{x}/c and /a/b/, and the literal b in the earlier segment decides. /a/q/d fails
  // on its last segment and drops to the /a/ tree.
  const std::vector<Case> cases = {
      {"GET", "/", "root"},         {"GET", "/zzz", "root"},        {"GET", "/a/", "a-tree"},
      {"GET", "/a/q", "a-one x=q"}, {"POST", "/a/b", "a-b"},        {"GET", "/a/b", "get-a-b"},
      {"HEAD", "/a/b", "get-a-b"},  {"GET", "/a/q/c", "a-x-c x=q"}, {"GET", "/a/b/c", "a-b-tree"},
      {"GET", "/a/q/d", "a-tree"},  {"GET", "/a/b/", "a-b-tree"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(mux, c.method, c.path).body, c.want) << c.method << " " << c.path;
}

// Routes whose first segment is a literal are grouped by it; those that take any first segment belong to every
// group, whether they came before the group's first route or after it.
TEST(Mux, RoutesThatTakeAnyFirstSegmentJoinEveryGroup) {
  Mux mux;
  mux.handle("/{x}/b", says("x-b"));
  mux.handle("/a/c", says("a-c"));
  mux.handle("/{x}/{y}/", says("x-y-tree"));
  mux.handle("GET /q/r", says("q-r"));
  mux.handle("/{x}/", says("x-tree"));
  struct Case {
    std::string method, path, want;
  };
  // No route names m as its first segment, so /m/b can be reached only through the wildcard
  // routes. /a/c/ misses the exact /a/c because of its final slash.
  const std::vector<Case> cases = {
      {"GET", "/a/b", "x-b x=a"},
      {"GET", "/q/b", "x-b x=q"},
      {"GET", "/m/b", "x-b x=m"},
      {"GET", "/a/c", "a-c"},
      {"GET", "/q/r", "q-r"},
      {"GET", "/a/c/", "x-y-tree x=a y=c"},
      {"GET", "/q/z/w", "x-y-tree x=q y=z"},
      {"POST", "/q/r/", "x-y-tree x=q y=r"},
      {"GET", "/a/", "x-tree x=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(mux, c.method, c.path).body, c.want) << c.method << " " << c.path;
  // A path that a subtree route takes with a "/" added goes there, whatever its first segment.
  const std::vector<std::pair<std::string, std::string>> moves = {
      {"/a", "/a/"}, {"/q", "/q/"}, {"/m", "/m/"}, {"/q/z", "/q/z/"}, {"/m/n", "/m/n/"}, {"/a/z", "/a/z/"}};
  // /q/z already lies under the /{x}/ tree, yet the redirect to the more specific /{x}/{y}/ takes
  // precedence.
  for (const auto& [path, location] : moves) {
    Recorder w = serve(mux, "GET", path);
    EXPECT_EQ(w.code, 301) << path;
    EXPECT_EQ(w.headers.get("Location"), location) << path;
  }
  Mux other;
  other.handle("GET /a/{x}/b", says("a-x-b"));
  other.handle("/c/", says("c-tree"));
  // The path fits but the method does not, which gives 405; the shorter /a/q fits no route at all
  // and gives 404.
  EXPECT_EQ(serve(other, "POST", "/a/q/b").code, 405);
  EXPECT_EQ(serve(other, "GET", "/a/q/b").body, "a-x-b x=q");
  EXPECT_EQ(serve(other, "GET", "/a/q").code, 404);
  EXPECT_EQ(serve(other, "GET", "/c/x").body, "c-tree");
  EXPECT_EQ(serve(other, "GET", "/c").headers.get("Location"), "/c/");
}

TEST(Mux, EscapedSlashStaysInsideItsSegment) {
  Mux mux;
  mux.handle("/u/{name}/avatar", says("avatar"));
  mux.handle("/", says("root"));
  // Segments are split on the raw path before decoding, so %2F stays within the name. Splitting
  // the decoded path would give four segments and end at root.
  EXPECT_EQ(serve(mux, "GET", "/u/a/b/avatar", "/u/a%2Fb/avatar").body, "avatar name=a/b");
}

// A request made inside the program may carry a path with escapes and no raw path: its segments are matched decoded.
TEST(Mux, SegmentsOfAPathWithEscapesAreMatchedDecoded) {
  Mux mux;
  mux.handle("/u/{name}/avatar", says("avatar"));
  mux.handle("/", says("root"));
  // With rawPath empty, %41 is decoded to A within its segment.
  EXPECT_EQ(serve(mux, "GET", "/u/a%41/avatar").body, "avatar name=aA");
  EXPECT_EQ(serve(mux, "GET", "/u/ann/avatar").body, "avatar name=ann");
}

TEST(Mux, UncleanPathsRedirect) {
  Mux mux;
  mux.handle("/", says("root"));
  mux.handle("/api/", says("api"));
  struct Case {
    std::string method, target, location;
  };
  // The query survives the redirect, and so does a trailing slash. /api redirects even though the
  // root tree would also accept it.
  const std::vector<Case> cases = {
      {"GET", "/a/../b", "/b"},
      {"GET", "//x//y?q=1", "/x/y?q=1"},
      {"POST", "/a/./b/", "/a/b/"},
      {"GET", "/api", "/api/"},
  };
  for (const auto& c : cases) {
    Recorder w = serve(mux, c.method, c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
  }
  // A subtree matches whole segments, not text prefixes, so /apix is outside /api/.
  EXPECT_EQ(serve(mux, "GET", "/apix").body, "root");
}

TEST(Mux, NotFoundAndMethodNotAllowed) {
  Mux mux;
  // There is no "/" route here, since it would catch the unknown path and hide the 404.
  mux.handle("GET /only", says("only"));
  Recorder missing = serve(mux, "GET", "/other");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  Recorder wrong = serve(mux, "POST", "/only");
  EXPECT_EQ(wrong.code, 405);
}

TEST(Mux, ConflictingPatternsAreRefused) {
  Mux mux;
  mux.handle("/a/{x}", says("1"));
  // Wildcard names do not tell patterns apart, so {x} and {y} collide. Adding a method makes the
  // next pattern more specific, and it is accepted.
  EXPECT_THROW(mux.handle("/a/{y}", says("2")), std::invalid_argument);
  EXPECT_NO_THROW(mux.handle("GET /a/{y}", says("3")));
  EXPECT_THROW(mux.handle("no-slash", says("4")), std::invalid_argument);
}

TEST(CleanPath, Table) {
  // A ".." at the root has nothing left to remove: in /a/../../b the first one drops a, the second
  // does nothing, and b remains. A final slash is kept, but a final "." leaves none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},      {"/", "/"},     {"/a/b", "/a/b"}, {"/a/b/", "/a/b/"}, {"a", "/a"}, {"/a/../../b", "/b"},
      {"/a/.", "/a"}, {"/a/..", "/"}, {"//", "/"},      {"/a//b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace torvane
