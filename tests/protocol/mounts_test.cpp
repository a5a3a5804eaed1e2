/*
 * Checks the rules that decide on a request before anything is changed: who may touch a chat, when
 * a typed confirmation counts, and which addresses mean a whole place or an outside site. It also
 * covers the text search through a store and the signals sent to a person's open sessions. Tests
 * that need files, tokens or joins run on a fixture with one place, ann/site; the address tests
 * are tables of words and results.
 */
#include "protocol/mounts.h"

#include <gtest/gtest.h>

#include "base/app_files.h"
#include "cloud/tables.h"
#include "live/events.h"
#include "places/disk_store.h"
#include "places/indexes.h"
#include "places/place_fixture.h"
#include "protocol/names.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::spit;

class MountsTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    id = place("ann", "site");
    folder = placeDir("ann", "site");
  }
  std::string id, folder;
};

// The chat's author and each message's author are separate: bob may delete chat c1, which he
// started, but not carl's message inside it. He may write his own message again, or one that does
// not exist yet, but not move one. Deleting a missing message is refused, and so is writing over
// an existing chat, while a new chat is allowed. Paths outside .chats are not restricted by this
// rule.
TEST_F(MountsTest, BelowEditOnlyAChatsAuthorChangesIt) {
  DiskStore store = storeAt("ann", "site", id, "bob");
  // On disk the chats lie under .git/backstage, while the paths asked about start at .chats.
  spit(folder + "/.git/backstage/.chats/c1/chat.json", R"({"author":"bob","state":"open"})");
  spit(folder + "/.git/backstage/.chats/c1/1700000000000-m1.json", R"({"author":"bob","text":"mine"})");
  spit(folder + "/.git/backstage/.chats/c1/1700000000001-m2.json", R"({"author":"carl","text":"theirs"})");
  spit(folder + "/.git/backstage/.chats/c2/chat.json", R"({"author":"Bob"})");
  struct Case {
    std::string method, path;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"PUT", "notes.md", true},
           {"DELETE", "notes.md", true},
           {"PUT", ".chats/c1/1700000000000-m1.json", true},
           {"PUT", ".chats/c1/1700000000001-m2.json", false},
           {"DELETE", ".chats/c1/1700000000001-m2.json", false},
           {"MOVE", ".chats/c1/1700000000000-m1.json", false},
           {"PUT", ".chats/c1/1700000000002-m3.json", true},
           {"DELETE", ".chats/c1/1700000000009-none.json", false},
           {"DELETE", ".chats/c1", true},
           {"PUT", ".chats/c1", false},
           {"DELETE", ".chats/c2", false},  // the author's case counts
           {"PUT", ".chats/c9", true},
       })
    EXPECT_EQ(theirsToSay(store, "bob", c.method, c.path), c.allowed) << c.method << " " << c.path;
}

// The typed name comes back only if the cookie's token belongs to the person asked about, no
// Authorization header is sent, and Sec-Fetch-Site is absent or same-origin. Otherwise the result
// is empty, even when the bearer token is that person's own.
TEST_F(MountsTest, OnlyThePersonsOwnBrowserConfirmsADeletion) {
  tokenIndex().set("token-ann", "ann");
  tokenIndex().set("token-bob", "bob");
  struct Case {
    std::string headers;  // "Name: value" lines
    std::string who, typed;
  };
  for (const auto& c : std::vector<Case>{
           {"Cookie: zull=token-ann|Typed: site", "ann", "site"},
           {"Cookie: zull=token-ann|Typed: site|Sec-Fetch-Site: same-origin", "ann", "site"},
           {"Cookie: zull=token-ann|Typed: site|Sec-Fetch-Site: cross-site", "ann", ""},
           {"Cookie: zull=token-ann|Typed: site|Authorization: Bearer token-ann", "ann", ""},
           {"Cookie: zull=token-bob|Typed: site", "ann", ""},
           {"Typed: site", "ann", ""},
           {"Cookie: zull=nobody|Typed: site", "ann", ""},
       }) {
    auto r = makeRequest("DELETE", "/k/@ann/site");
    size_t at = 0;
    // The bar separates the header lines. For the last one, end is the string's length, so at
    // moves past it and the loop stops.
    while (at < c.headers.size()) {
      size_t end = c.headers.find('|', at);
      if (end == std::string::npos) end = c.headers.size();
      std::string line = c.headers.substr(at, end - at);
      size_t colon = line.find(": ");
      r.header.set(line.substr(0, colon), line.substr(colon + 2));
      at = end + 1;
    }
    EXPECT_EQ(handTyped(r, c.who), c.typed) << c.headers;
  }
}

// A trailing slash changes nothing, but a branch or a file path after the place makes the address
// a part and no longer the whole. Without the @ a name does not count, and neither does an @
// alone.
TEST(Whole, NamesWholePlacesAndAccountsOnly) {
  for (const auto& [address, want] : std::vector<std::pair<std::string, bool>>{{".", true},
                                                                               {"/", true},
                                                                               {"@ann", true},
                                                                               {"@ann/site", true},
                                                                               {"@ann/site/", true},
                                                                               {"@ann/site@draft", false},
                                                                               {"@ann/site/a.md", false},
                                                                               {"@", false},
                                                                               {"ann/site", false},
                                                                               {"", false}})
    EXPECT_EQ(whole(address), want) << address;
}

// A bare host gets https in front, while an address that already has http keeps it. A dot is not
// enough, as notes.md shows, and localhost is refused together with the names below it, since
// those are not outside.
TEST(SiteAt, OnlyOutsideWebAddresses) {
  ASSERT_FALSE(makeTables());
  for (const auto& [word, want] :
       std::vector<std::pair<std::string, std::string>>{{"example.org", "https://example.org"},
                                                        {"example.org/a/b", "https://example.org/a/b"},
                                                        {"http://example.org/x", "http://example.org/x"},
                                                        {"notes.md", ""},
                                                        {"@ann/site", ""},
                                                        {"ftp://example.org", ""},
                                                        {"https://localhost/ann/site", ""},
                                                        {"https://docs.localhost/x", ""},
                                                        {"justaword", ""},
                                                        {"", ""}})
    EXPECT_EQ(siteAt(word), want) << word;
}

// Case is ignored, and names come before lines, which are given as path, line number and text. One
// file contributes three lines at most, so the fourth recipe is missing. The hidden file holds the
// word too, and its absence shows that the filter is applied to contents.
TEST_F(MountsTest, FindListsNamesThenLinesUpToALimit) {
  spit(folder + "/Recipes.md", "soup\n");
  spit(folder + "/b.txt", "one recipe here\nanother recipe\nthird recipe\nfourth recipe\n");
  spit(folder + "/hidden.txt", "a recipe nobody may see\n");
  DiskStore store = storeAt("ann", "site", id, "ann");
  auto sees = [](const std::string& p) { return p != "hidden.txt"; };
  EXPECT_EQ(findIn(store, "RECIPE", sees),
            "Recipes.md\nb.txt:1:one recipe here\nb.txt:2:another recipe\nb.txt:3:third recipe\n");
  // The spaces around the word are cut off before the search, as the message shows.
  EXPECT_EQ(findIn(store, "  zebra ", sees), "nothing holds zebra\n");
  // Seventy more names match, so the list would run well past 60 lines; it stops at exactly 60,
  // with no extra line about the rest.
  for (int i = 0; i < 70; i++) spit(folder + "/recipe" + std::to_string(i) + ".txt", "");
  std::string many = findIn(store, "recipe", sees);
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 60);
}

// Joins that share a person and a session count as one window, even on different places.
TEST_F(MountsTest, SignalsReachEachSessionOfThePersonOnce) {
  auto a1 = join("k1", "ann", "s1");
  auto a2 = join("k2", "ann", "s1");  // the same session on another place
  auto a3 = join("k1", "ann", "s2");
  auto b = join("k1", "bob", "s3");
  auto none = join("k1", "ann", "");
  // Empties the queue and counts what was in it, so a second call sees only what arrived since the
  // first. It does not wait, which means a signal must already be queued when signalWindows
  // returns.
  auto got = [](Joined& j) {
    int n = 0;
    while (j.ch.tryRecv()) n++;
    return n;
  };
  // The presence notices of the joins go first.
  for (auto* j : {&a1, &a2, &a3, &b, &none}) got(*j);
  signalWindows("ann", "go", "ann/site");
  // Only the sum is checked: either of the two joins of session s1 may get the signal, but not
  // both.
  EXPECT_EQ(got(a1) + got(a2), 1);
  EXPECT_EQ(got(a3), 1);
  EXPECT_EQ(got(b), 0);
  EXPECT_EQ(got(none), 0);
  for (auto* j : {&a1, &a2, &a3, &b, &none}) j->leave();
}

}  // namespace
}  // namespace torvane
