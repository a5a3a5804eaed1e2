// Presence on the real program: a tab's record as other viewers of the place get it, in the rows and on the
// place's stream.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "base/text/hashes.h"
#include "e2e/served.h"
#include "support/http_client.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;

// Puts a tab's record as ann and watches it as bob, who may only view. SetUp makes the place,
// shares it and then starts the server. Each record sent is checked twice, in the notice that
// nextPresence picks from bob's stream and in the rows he fetches, and the two must agree.
class PresenceServed : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("notes", id));
    made.push_back(id);
    share("ann", "notes", "bob view");
    start();
  }
  std::string at(const std::string& who, const std::string& rest) { return "/" + keyOf(who) + "/" + id + "/" + rest; }
  // The next presence notice on the stream; null when none comes.
  static nlohmann::ordered_json nextPresence(testing::SseClient& stream) {
    for (int i = 0; i < 20; i++) {
      std::string record = stream.next();
      if (record.empty()) break;
      // With exceptions turned off, bad JSON gives a discarded value that is no object, so the
      // loop passes over it.
      auto j = nlohmann::ordered_json::parse(record, nullptr, false);
      if (j.is_object() && j.value("type", "") == "presence") return j;
    }
    return nullptr;
  }

  const std::string id = "7d5e3f40-0000-4c3d-8e4f-0123456789ab";
};

TEST_F(PresenceServed, ASelectionReachesOthersAsPointsOnly) {
  testing::SseClient tab(port, at("ann", ".zull/here/tab-1"));
  ASSERT_TRUE(tab.ok()) << tab.status();
  // Opened before the first put, so that bob's stream is there to carry its notice.
  testing::SseClient viewer(port, at("bob", ""));
  ASSERT_TRUE(viewer.ok()) << viewer.status();

  struct Case {
    const char* what;
    std::string record;
    nlohmann::ordered_json sel;  // null: no selection
  };
  // In the first case "secret" is no field of a point and "quote" is empty, so both go, and "at"
  // comes first whatever order was sent. In the others one bad part costs the whole selection: the
  // good point beside 42 is dropped too.
  const std::vector<Case> cases = {
      {"points keep their own fields, in their order, the empty ones left out",
       R"({"at":"a.md","sel":[{"branch":"main","secret":"x","quote":"","at":"a.md"},{"after":"z","at":"b.md"}]})",
       nlohmann::ordered_json::parse(R"([{"at":"a.md","branch":"main"},{"at":"b.md","after":"z"}])")},
      {"a selection that is not a list", R"({"at":"a.md","sel":"everything"})", nullptr},
      {"a list with something that is not a point", R"({"at":"a.md","sel":[{"at":"a.md"},42]})", nullptr},
      {"a point with a field of the wrong kind", R"({"at":"a.md","sel":[{"at":["a.md"]}]})", nullptr},
  };
  // The cases share one tab, so their order counts: the second must also clear the selection that
  // the first left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A malformed selection does not fail the put; it is left out of what others see.
    Answer put = fetch(port, "PUT", at("ann", ".zull/here/tab-1"), "Content-Type: application/json\r\n", c.record);
    ASSERT_EQ(put.status, 204) << put.body;

    nlohmann::ordered_json told = nextPresence(viewer);
    ASSERT_TRUE(told.is_object());
    // One user, the tab: bob's own stream adds no entry.
    ASSERT_EQ(told["users"].size(), 1u) << told.dump();
    const auto& user = told["users"][0];
    // Others get a short hash of the tab's name as its id.
    EXPECT_EQ(user["id"], shortHash("tab-1", 6));
    EXPECT_EQ(user["at"], "a.md") << "the rest of the record stays";
    if (c.sel.is_null()) {
      EXPECT_FALSE(user.contains("sel")) << user.dump();
    } else {
      // Compared as text, so the order of the fields counts as well as their values.
      EXPECT_EQ(user["sel"].dump(), c.sel.dump());
    }

    Answer rows = fetch(port, "GET", at("bob", ".zull/here"));
    ASSERT_EQ(rows.status, 200) << rows.body;
    auto listed = nlohmann::ordered_json::parse(rows.body);
    ASSERT_EQ(listed.size(), 1u) << rows.body;
    EXPECT_EQ(listed[0].dump(), user.dump());
  }
}

}  // namespace
}  // namespace torvane
