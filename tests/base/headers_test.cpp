// Header fields: canonical names, order kept, and a set reused from one answer to the next that shows nothing of
// the one before.
#include "base/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane {
namespace {

std::vector<std::string> lines(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k + ": " + v);
  return out;
}

TEST(Headers, CanonicalNames) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-a-b", "X-A-B"},
      {"etag", "Etag"},
      {"a b", "a b"},
      {"-x", "-X"},
      {"", ""},
      {"sec-fetch-DEST", "Sec-Fetch-Dest"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalKey(c.in), c.want) << c.in;
}

TEST(Headers, AReusedSetShowsOnlyItsOwnFields) {
  Headers h;
  std::string longValue(100, 'v');
  for (int round = 0; round < 3; round++) {
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(h.has("Content-Type")) << round;
    EXPECT_EQ(h.find("x-long"), nullptr) << round;
    h.set("content-type", "text/plain");
    h.add("X-Long", longValue + std::to_string(round));
    h.add("vary", std::string("A"));
    h.add("Vary", std::string_view("B"));
    h.set("Content-Type", std::string("text/html"));  // replaces, and goes last
    if (round == 1) h.del("VARY");
    std::vector<std::string> want = {"X-Long: " + longValue + std::to_string(round)};
    if (round != 1) {
      want.push_back("Vary: A");
      want.push_back("Vary: B");
    }
    want.push_back("Content-Type: text/html");
    EXPECT_EQ(lines(h), want) << round;
    EXPECT_EQ(h.get("content-TYPE"), "text/html");
    EXPECT_EQ(h.values("vary").size(), round == 1 ? 0u : 2u);
  }
  // A copy has the fields, and clearing either leaves the other whole.
  Headers copy = h;
  h.clear();
  h.set("A", "1");
  EXPECT_EQ(copy.get("Content-Type"), "text/html");
  EXPECT_EQ(lines(h), std::vector<std::string>{"A: 1"});
  Headers moved = std::move(copy);
  EXPECT_EQ(moved.get("X-Long"), longValue + "2");
}

// Each field takes the storage of the one that stood at its place before: the name it finds there is kept only when
// it is the name asked for, whatever the names before it were.
TEST(Headers, ANameKeptFromBeforeIsTakenOnlyWhenItIsTheOneAsked) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> rounds = {
      {{"content-type", "Content-Type"}, {"etag", "Etag"}, {"a b", "a b"}},
      {{"CONTENT-TYPE", "Content-Type"}, {"ETag", "Etag"}, {"A B", "A B"}},
      {{"Content-Type", "Content-Type"}, {"Etag", "Etag"}, {"a b", "a b"}},
      {{"Etag", "Etag"}, {"content-type", "Content-Type"}, {"x-a", "X-A"}},
      {{"Content-Typf", "Content-Typf"}, {"etah", "Etah"}, {"X-A", "X-A"}},
  };
  Headers h;
  for (size_t i = 0; i < rounds.size(); i++) {
    h.clear();
    std::vector<std::string> want;
    for (const auto& [asked, name] : rounds[i]) {
      h.add(asked, "v");
      want.push_back(name + ": v");
    }
    EXPECT_EQ(lines(h), want) << "round " << i;
  }
  // A field taken out leaves its storage behind the others; the next one made there gets its own name.
  h.del("etah");
  h.add("vary", "w");
  EXPECT_EQ(lines(h), (std::vector<std::string>{"Content-Typf: v", "X-A: v", "Vary: w"}));
}

}  // namespace
}  // namespace torvane
