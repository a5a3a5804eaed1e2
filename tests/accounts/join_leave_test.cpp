// Leave links and what they stop: the tokens they carry, the stopped marks of accounts kept beside a place, and
// e-mail viewers' lines taken out of ".people".
#include "accounts/join_leave.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "accounts/kept.h"
#include "accounts/tokens.h"
#include "places/lines.h"
#include "places/place_fixture.h"

namespace torvane {
namespace {

using testing::slurp;
using testing::spit;

// Sets up one person of each kind in ann's place: bob views and carl edits as accounts, while dora
// views and eve edits by e-mail address. What leave() does turns on both the role and whether the
// name is an account or an address, so each test picks its case from this cast.
class JoinLeave : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "notes");
    share("ann", "notes", "bob view");
    share("ann", "notes", "carl edit");
    share("ann", "notes", "dora@else.example view");
    share("ann", "notes", "eve@else.example edit");
  }
  std::string people() { return slurp(lineFile(PlaceLoc{"ann", "notes"}, ".people")); }
  std::string stopped() { return slurp(stoppedFile("ann", "notes")); }
  // Wall-clock milliseconds, the same unit and epoch as the marks in the stopped file, so that a
  // mark can be compared with readings taken around it.
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(JoinLeave, LetterLinksNameAPlaceAndHaveNotRunOut) {
  // The optional fourth field is an expiry in whole seconds since the epoch, unlike the marks,
  // which are in milliseconds.
  std::string later = std::to_string(std::time(nullptr) + 3600);
  std::string past = std::to_string(std::time(nullptr) - 1);
  struct Case {
    std::string kind;  // the kind the token was made as
    std::vector<std::string> fields;
    bool valid;
  } cases[] = {
      {"leave", {"ann", "notes", "bob"}, true},
      {"leave", {"", "", "bob"}, true},          // the instance place
      {"leave", {"ann", "", "bob"}, false},      // an account space alone
      {"leave", {"ann", "notes"}, false},        // too few fields
      {"join", {"ann", "notes", "bob"}, false},  // another kind
      {"leave", {"ann", "notes", "bob", later}, true},
      {"leave", {"ann", "notes", "bob", past}, false},
      {"leave", {"ann", "notes", "bob", "soon"}, false},
  };
  for (const auto& c : cases) {
    // The asked kind stays "leave" while the token is signed as the row's kind, so the join row
    // fails on its kind alone: its three fields are the same as in the first, valid row.
    auto link = letterLink("leave", signedToken(c.kind, c.fields));
    EXPECT_EQ(link.has_value(), c.valid) << c.kind << " " << nlohmann::json(c.fields).dump();
    if (link) {
      EXPECT_EQ(link->owner, c.fields[0]);
      EXPECT_EQ(link->name, c.fields[1]);
      EXPECT_EQ(link->who, c.fields[2]);
    }
  }
  std::string token = signedToken("leave", {"ann", "notes", "bob"});
  // Swaps the third character for one that surely differs: a plain overwrite with 'A' would leave
  // the token intact whenever an 'A' already stood there.
  token[2] = token[2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(letterLink("leave", token));
  auto join = letterLink("join", signedToken("join", {"ann", "notes", "dora@else.example", later}));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->who, "dora@else.example");
}

TEST_F(JoinLeave, AnEmailViewerLeavesByLosingTheLine) {
  leave("ann", "notes", "dora@else.example");
  std::string after = people();
  EXPECT_EQ(after.find("dora@else.example"), std::string::npos) << after;
  EXPECT_NE(after.find("bob view"), std::string::npos) << after;
  EXPECT_NE(after.find("eve@else.example edit"), std::string::npos) << after;
  // For an address the missing line is the whole record, so no mark is written as well.
  EXPECT_FALSE(std::filesystem::exists(stoppedFile("ann", "notes")));
}

TEST_F(JoinLeave, AnAccountThatViewsIsMarkedStoppedUntilUnstopped) {
  // The two readings bracket the call, so the mark can be checked without knowing its exact
  // millisecond.
  int64_t before = nowMs();
  leave("ann", "notes", "bob");
  int64_t after = nowMs();
  nlohmann::json marks = nlohmann::json::parse(stopped());
  ASSERT_TRUE(marks.contains("bob")) << marks.dump();
  EXPECT_GE(marks["bob"].get<int64_t>(), before);
  EXPECT_LE(marks["bob"].get<int64_t>(), after);
  EXPECT_EQ(marks.size(), 1u);
  EXPECT_EQ(stoppedLetters("ann", "notes").count("bob"), 1u);
  EXPECT_NE(people().find("bob view"), std::string::npos);  // still listed: the mark alone stops the letters
  struct stat st {};
  ASSERT_EQ(stat(stoppedFile("ann", "notes").c_str(), &st), 0);
  // The mask keeps the permission bits only; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  unstop("ann", "notes", "bob");
  // Taking the last mark away leaves an empty object in the file; the file itself is not deleted.
  EXPECT_EQ(stopped(), "{}");
  EXPECT_TRUE(stoppedLetters("ann", "notes").empty());
}

TEST_F(JoinLeave, OnlyViewersCanLeave) {
  std::string was = people();
  // In turn: an account that edits, an address that edits, the owner, an account that isn't listed
  // and an address that isn't listed. None of them is a viewer, so each call must change nothing.
  for (std::string who : {"carl", "eve@else.example", "ann", "nobody", "zed@else.example"}) leave("ann", "notes", who);
  EXPECT_EQ(people(), was);
  EXPECT_FALSE(std::filesystem::exists(stoppedFile("ann", "notes")));
  // A place that is gone keeps no marks and gets no folder back.
  leave("ann", "gone", "bob");
  // Both calls have to notice the missing place before writing, since creating the marks' folder
  // would bring the place's directory back.
  unstop("ann", "gone", "bob");
  EXPECT_FALSE(std::filesystem::exists(placeDir("ann", "gone")));
}

TEST_F(JoinLeave, UnstopWritesOnlyWhenThereWasAMark) {
  unstop("ann", "notes", "bob");
  EXPECT_FALSE(std::filesystem::exists(stoppedFile("ann", "notes")));
  // Spaced as no writer of ours spaces it: a rewrite would show.
  spit(stoppedFile("ann", "notes"), "{ \"carl\": 5 }");
  // The file exists here but has no mark for bob, so it must stay byte for byte as it was.
  unstop("ann", "notes", "bob");
  EXPECT_EQ(stopped(), "{ \"carl\": 5 }");
  unstop("ann", "notes", "carl");
  EXPECT_EQ(stopped(), "{}");
}

TEST_F(JoinLeave, KeptMapsReadBadFilesAsEmptyAndWriteSortedKeys) {
  std::string path = keptDir("ann", "notes") + "/told/chat.json";
  // The three layouts: a place keeps its files inside its repository's .git, an account space
  // directly in its own folder, and the instance place under the root of all repositories.
  EXPECT_EQ(keptDir("ann", "notes"), placeDir("ann", "notes") + "/.git/backstage/.zull");
  EXPECT_EQ(keptDir("ann", ""), placeDir("ann", "") + "/.zull");
  EXPECT_EQ(keptDir("", ""), reposRoot() + "/.zull");
  // Nothing in the test creates the file or its "told" folder first: editKept hands the callback
  // an empty map and makes what is missing when the callback returns true.
  editKept(path, [](KeptMarks& m) {
    EXPECT_TRUE(m.empty());
    m["zoe"] = 3;
    // Too large for 32 bits, so the value also shows that marks survive the round trip as 64-bit
    // integers.
    m["amy"] = 1700000000000;
    return true;
  });
  EXPECT_EQ(slurp(path), "{\"amy\":1700000000000,\"zoe\":3}");
  editKept(path, [](KeptMarks& m) {
    EXPECT_EQ(m.size(), 2u);
    m["bob"] = 9;
    return false;  // not changed: not written
  });
  EXPECT_EQ(slurp(path), "{\"amy\":1700000000000,\"zoe\":3}");
  // From text that isn't JSON to an object with one wrong value: a string or a fraction in place
  // of an integer empties the whole map too.
  for (std::string bad : {"not json", "[1,2]", "{\"amy\":\"soon\"}", "{\"amy\":1.5}"}) {
    spit(path, bad);
    editKept(path, [&](KeptMarks& m) {
      EXPECT_TRUE(m.empty()) << bad;
      return false;
    });
  }
}

}  // namespace
}  // namespace torvane
