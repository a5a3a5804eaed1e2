/*
 * Checks how a place's path is taken apart, how a key is bound to one scope, and how addresses are
 * rewritten to carry the bound key instead of the full token. The who and rest of a path give its
 * scope, readKey ties a token to that scope, and keyHolder then accepts the result there and not
 * for another place. shown and shownOnly apply this to whole addresses. Tests that sign tokens set
 * the file key first.
 */
#include "protocol/address.h"

#include <gtest/gtest.h>

#include <ctime>

#include "accounts/tokens.h"

namespace torvane {
namespace {

TEST(Address, PlacePartsTable) {
  struct Case {
    std::string path, key, who, rest;
    bool ok;
  };
  // Both parts need a closing slash: "/./@ann/" passes with an empty rest, "/./@ann" does not. A
  // refused path leaves every part empty, not half filled.
  const std::vector<Case> cases = {
      {"/./@ann/", ".", "@ann", "", true},
      {"/./@ann", "", "", "", false},
      {"/x/@ann/notes/a.md", "", "", "", false},
      {"/~/@/ann/a.md", "~", "@", "ann/a.md", true},
      {"/k.m/0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00/a/b", "k.m", "0f5d2a44-1b6e-4c1a-9d2e-5a7b9c3d1e00", "a/b", true},
      {"/k.m/id@spare/x", "k.m", "id@spare", "x", true},
      {"/k.m//x", "", "", "", false},
      {"/", "", "", "", false},
  };
  for (const auto& c : cases) {
    PlaceParts p = placeParts(c.path);
    EXPECT_EQ(p.ok, c.ok) << c.path;
    EXPECT_EQ(isPlacePath(c.path), c.ok) << c.path;
    EXPECT_EQ(p.key, c.key) << c.path;
    EXPECT_EQ(p.who, c.who) << c.path;
    EXPECT_EQ(p.rest, c.rest) << c.path;
  }
}

TEST(Address, Scopes) {
  struct Case {
    std::string who, rest, scope;
  };
  // The first folder joins the scope only when something follows it: notes/a.md gives @ann/notes,
  // notes alone gives @ann. After a bare @ the account comes first in rest, and an id is its own
  // scope.
  const std::vector<Case> cases = {
      {"@ann", "notes/a.md", "@ann/notes"},   {"@ann", "a.md", "@ann"},   {"@ann", "notes", "@ann"},
      {"@", "ann/notes/a.md", "@/ann/notes"}, {"@", "ann/a.md", "@/ann"}, {"@", "", "@"},
      {"0f5d", "any/thing", "0f5d"},
  };
  for (const auto& c : cases) EXPECT_EQ(placeScope(c.who, c.rest), c.scope) << c.who << " " << c.rest;
}

TEST(Address, ShownKeysHoldForTheirScopeOnly) {
  setFileKey(std::string(32, 'q'));
  long long later = (long long)time(nullptr) + 600;
  std::string token = signedToken("key", {"ann", "proof", std::to_string(later)});
  EXPECT_EQ(keyHolder(token, "anything"), (std::pair<std::string, std::string>{"ann", "proof"}));
  std::string shownKey = readKey(token, "@ann/notes");
  EXPECT_EQ(shownKey.substr(shownKey.find('~') + 1).size(), 43u);
  EXPECT_EQ(keyHolder(shownKey, "@ann/notes").first, "ann");
  EXPECT_EQ(keyHolder(shownKey, "@ann/diary").first, "");
  // Expired by one second. Neither the token nor a key made from it names a holder, so a read key
  // does not outlive its token.
  std::string old = signedToken("key", {"ann", "", std::to_string(time(nullptr) - 1)});
  EXPECT_EQ(keyHolder(old, "x").first, "");
  EXPECT_EQ(keyHolder(readKey(old, "x"), "x").first, "");
  EXPECT_EQ(keyHolder(".", "x").first, "");
  EXPECT_EQ(readKey("no-dot", "x"), "");
}

TEST(Address, ShownForms) {
  setFileKey(std::string(32, 'q'));
  makeMachineReadKey();
  std::string token = signedToken("key", {"ann", "", "2000000000"});
  std::string path = "/" + token + "/@ann/notes/a.md";
  std::string once = shown(path, false);
  EXPECT_EQ(once, "/" + readKey(token, "@ann/notes") + "/@ann/notes/a.md");
  EXPECT_EQ(shown(once, false), once);  // already shown: unchanged on the service
  EXPECT_EQ(shown("https://h.io" + path, false), "https://h.io" + once);
  EXPECT_EQ(shown("/~/@ann/notes/a.md", true), "/" + machineReadKey("@ann/notes") + "/@ann/notes/a.md");
  EXPECT_EQ(shown("/not/a-place", false), "/not/a-place");
  // An empty answer means the address is already in its shown form and nothing has to change.
  EXPECT_EQ(shownOnly(once, "", false), "");
  EXPECT_EQ(shownOnly(path, "b=2&a=1", false), once + "?b=2&a=1");
  EXPECT_EQ(shownOnly(once, "b=2&src=https%3A%2F%2Fo.io%2Fp", false), "");  // a src outside any place stays
  // The src value is decoded, its token replaced by the read key for its scope, and the result
  // encoded again, so %2F and %40 return.
  std::string withSrc = shownOnly(once, "b=2&src=%2F" + token + "%2F%40ann%2Fnotes%2Fa.md", false);
  EXPECT_EQ(withSrc, once + "?b=2&src=%2F" + readKey(token, "@ann/notes") + "%2F%40ann%2Fnotes%2Fa.md");
}

TEST(Address, CleanTreePaths) {
  // Dots within a name and a lone "." segment pass. A ".." segment, a tab or newline, and a path
  // with nothing between its slashes do not.
  for (std::string ok : {"a/./b", "a..b", "/a/b/", "x"}) EXPECT_TRUE(cleanTreePath(ok).second) << ok;
  for (std::string bad : {"a/../b", "..", "a\tb", "/", "", "a\nb", "../x"})
    EXPECT_FALSE(cleanTreePath(bad).second) << bad;
  EXPECT_EQ(cleanTreePath("/a/b/").first, "a/b");
}

}  // namespace
}  // namespace torvane
