/*
 * Checks the rules that decide what a dot name at the head of a path allows, and the functions
 * that pick a rule for a path. The table is shared by the whole process, so the fixture makes it
 * afresh before each of its tests, and the last test puts the default table back after making its
 * own. Lookups are tried against three outcomes: the table's entry, the plain rule for ordinary
 * paths, and the rule for other dot files. The last test covers guards, the callbacks that may
 * refuse a write to some names.
 */
#include "places/dot_rules.h"

#include <gtest/gtest.h>

#include <tuple>

namespace torvane {
namespace {

class DotRules : public ::testing::Test {
 protected:
  void SetUp() override { makeDotRules(); }
};

struct Want {
  int reads, writes, lives;
  bool lines;
};

// The label goes into each message because one loop checks many rows, and a bare number would not
// tell which row failed.
void expectRule(const DotName& got, Want want, const std::string& what) {
  EXPECT_EQ(got.reads, want.reads) << what;
  EXPECT_EQ(got.writes, want.writes) << what;
  EXPECT_EQ(got.lives, want.lives) << what;
  EXPECT_EQ(got.lines, want.lines) << what;
}

// The numbers stand in the order reads, writes, lives, so plain reads at 1, writes at 3 and lives
// at 4.
const Want plain{1, 3, 4, false};
const Want other{3, 3, 1, false};
const Want people{1, 3, 3, true};

TEST_F(DotRules, TheTable) {
  struct Row {
    const char* name;
    Want want;
    bool guarded;
  };
  const Row rows[] = {
      {".people", people, false},         {".domains", {1, 3, 1, true}, false}, {".chats", {2, 2, 0, false}, false},
      {".zull", {1, 6, 0, false}, false}, {".visits", {3, 3, 1, false}, false}, {".name", {1, 3, 2, false}, false},
      {".well-known", plain, false},      {".avatar", {0, 5, 2, false}, true},  {".light", {5, 5, 2, false}, true},
  };
  // The equal size catches a name added to the table but not listed here; the loop alone would
  // only catch missing or changed ones.
  ASSERT_EQ(dotRules().size(), std::size(rows));
  for (const auto& row : rows) {
    auto it = dotRules().find(row.name);
    ASSERT_NE(it, dotRules().end()) << row.name;
    expectRule(it->second, row.want, row.name);
    // The table was made without any callbacks, yet the two guarded names must still carry a
    // guard.
    EXPECT_EQ(bool(it->second.guard), row.guarded) << row.name;
  }
  expectRule(plainRule(), plain, "plain");
  expectRule(otherDotRule(), other, "other");
  EXPECT_FALSE(plainRule().guard);
  EXPECT_FALSE(otherDotRule().guard);
}

TEST_F(DotRules, DotOfJudgesByTheFirstDotSegment) {
  struct Case {
    const char* path;
    bool fold;
    Want want;
    bool kept;
  };
  // kept is true only when a table entry is chosen by the path's first segment. ".people/ann" is
  // kept, while "notes/.people" has its dot segment deeper and gets the other rule. fold ignores
  // case: ".People/x" is kept with it and falls to the other rule without it. ".well-known" gets
  // the plain rule at the head only, and is not kept.
  const Case cases[] = {
      {"", false, plain, false},
      {"notes/a.md", false, plain, false},
      {"a@b/c", false, plain, false},
      {".people", false, people, true},
      {".people/ann", false, people, true},
      {"notes/.people", false, other, false},
      {"notes/.people", true, other, false},
      {".People/x", true, people, true},
      {".People/x", false, other, false},
      {".DOMAINS", true, {1, 3, 1, true}, true},
      {".chats/abc.json", false, {2, 2, 0, false}, true},
      {".zull/here", false, {1, 6, 0, false}, true},
      {".visits", false, {3, 3, 1, false}, true},
      {".well-known/acme-challenge/t", false, plain, false},
      {".WELL-KNOWN/x", true, plain, false},
      {"a/.well-known/x", false, other, false},
      // Names that mean something only at an account's root are ordinary dot files in a place.
      {".name", false, other, false},
      {".avatar", true, other, false},
      {".light", false, other, false},
      {".notes", false, other, false},
      {".signups.csv", false, other, false},
      {"a/b/.git/config", false, other, false},
      {"..", false, other, false},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.path) + (c.fold ? " folded" : "");
    DotFound got = dotOf(c.path, c.fold);
    expectRule(got.rule, c.want, what);
    EXPECT_EQ(got.kept, c.kept) << what;
  }
  // A kept name answers the table's own entry, guard and all.
  EXPECT_EQ(&dotOf(".people/x", false).rule, &dotRules().at(".people"));
  // Comparing addresses proves that the rule is a reference to the shared object and not a copy
  // with equal numbers.
  EXPECT_EQ(&dotOf("x/.people", false).rule, &otherDotRule());
}

TEST_F(DotRules, DotAtAnAccountRootTakesTheTableDirectly) {
  struct Case {
    bool accountRoot;
    const char* path;
    Want want;
  };
  // The same path can differ by root: ".name" has its own rule at an account root and the other
  // rule in a place, while ".people" has one rule in both. Case is exact here, so ".Name" misses
  // the table.
  const Case cases[] = {
      {true, ".name", {1, 3, 2, false}},
      {false, ".name", other},
      {true, ".avatar", {0, 5, 2, false}},
      {true, ".light", {5, 5, 2, false}},
      {false, ".light", other},
      {true, ".people/ann", people},
      {false, ".people", people},
      {true, ".chats/x.json", {2, 2, 0, false}},
      {true, "notes/.people", other},
      {true, ".Name", other},
      {true, ".unknown", other},
      {true, "a.md", plain},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.path) + (c.accountRoot ? " at an account root" : " in a place");
    expectRule(dotAt(c.accountRoot, c.path), c.want, what);
  }
}

TEST_F(DotRules, DotLineIsBelowALineFile) {
  // Two things must hold: the first segment is exactly a name whose rule has lines set, and
  // something follows the slash. ".people/" has nothing after it, and ".visits/x" lies under a
  // name without lines.
  const std::pair<const char*, bool> cases[] = {
      {".people", false},       {".people/", false},   {".people/ann", true},    {".people/a@b.c", true},
      {".domains/x.org", true}, {".visits/x", false},  {".chats/x.json", false}, {"notes/.people/ann", false},
      {".People/ann", false},   {"people/ann", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(dotLine(path), want) << path;
}

TEST_F(DotRules, PlainPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"notes/a.md", true},
      {"a.md", true},
      {"", true},
      {"mail@home.txt", true},
      {".well-known/acme-challenge/t", true},
      {".well-known", true},
      {"@log", false},
      {"notes/@x/a.md", false},
      {".well-known/@x", false},
      {".people", false},
      {".chats/x.json", false},
      {"a/.hidden", false},
      {"a/.well-known/x", false},
      {".name", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(plainPath(path), want) << path;
}

// A plain TEST, without the fixture, since it makes the table with its own callbacks.
TEST(DotGuards, GivenGuardsRunAndMissingOnesRefuse) {
  std::vector<std::string> calls;
  auto face = [&](const PlaceLoc& at, const std::string& who, std::string_view old,
                  std::optional<std::string_view> now) -> Err {
    // An empty now stands for a deletion, which the guard must be told apart from new content.
    calls.push_back(at.owner + " " + who + " " + std::string(old) + " " + (now ? std::string(*now) : "(deleted)"));
    return std::nullopt;
  };
  // The first callback ends up guarding ".avatar"; the empty second one leaves ".light" without a
  // check.
  makeDotRules(face, {});
  const DotName& avatar = dotRules().at(".avatar");
  ASSERT_TRUE(avatar.guard);
  // An empty Err means the write may go ahead, so false is the good answer here.
  EXPECT_FALSE(avatar.guard(PlaceLoc{"ann", ""}, "ann", "old", std::string_view("new")));
  EXPECT_FALSE(avatar.guard(PlaceLoc{"ann", ""}, "ann", "old", std::nullopt));
  EXPECT_EQ(calls, (std::vector<std::string>{"ann ann old new", "ann ann old (deleted)"}));

  // Without its check a guarded name takes no write at all.
  const DotName& light = dotRules().at(".light");
  ASSERT_TRUE(light.guard);
  Err refused = light.guard(PlaceLoc{"ann", ""}, "ann", "", std::string_view("dark"));
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->refusal());
  EXPECT_EQ(refused->refusal()->code, 501);
  // The callback holds a reference to the local calls list, so it must leave the shared table
  // before this function returns.
  makeDotRules();
}

}  // namespace
}  // namespace torvane
