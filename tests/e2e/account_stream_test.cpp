// An account's event stream on the real program, read by the owner, a member of a private place, a signed-in
// stranger and an anonymous reader: each is told only of the places it may see, live, in presence and in a replay.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "e2e/served.h"
#include "support/sse_client.h"

namespace torvane {
namespace {

using testing::fetch;
using testing::SseClient;

const std::vector<std::string> kPrivateNames = {"acquisition-plan-2027", "layoffs-list"};

class AccountStream : public testing::Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("site", siteID));
    made.push_back(siteID);
    share("ann", "site", "* view");
    commit("ann", "site");  // a branch needs a commit to start from
    start();
  }

  // What ann does, each answered with a success.
  void owner(const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = fetch(port, method, "/" + keyOf("ann") + "/@ann/" + path, "", body);
    ASSERT_GE(answer.status, 200) << method << " " << path;
    ASSERT_LT(answer.status, 300) << method << " " << path << ": " << answer.body;
  }

  // The stream's records up to the one that holds the text (the last thing done), greeting left out.
  static std::vector<std::string> until(SseClient& s, const std::string& last) {
    std::vector<std::string> got;
    for (int i = 0; i < 100; i++) {
      std::string record = s.next(10000);
      if (record.empty()) break;
      if (record == ":hb") continue;
      got.push_back(record);
      if (record.find(last) != std::string::npos) return got;
    }
    ADD_FAILURE() << "the stream never told of " << last;
    return got;
  }

  static std::vector<nlohmann::json> ofType(const std::vector<std::string>& records, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& r : records) {
      auto j = nlohmann::json::parse(r, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }

  static std::string joined(const std::vector<std::string>& records) {
    std::string all;
    for (const auto& r : records) all += r + "\n";
    return all;
  }

  const std::string siteID = "3a9c1e52-0000-4d2b-8e1f-0123456789ab";
};

TEST_F(AccountStream, EachReaderIsToldOnlyOfThePlacesItMaySee) {
  struct Reader {
    std::string name, key;  // key "~": anonymous
    bool member;            // may see the private place once it is shared
    bool sawItMade;         // could see it when it was made, before it was shared
  };
  const std::vector<Reader> readers = {
      {"owner", keyOf("ann"), true, true},
      {"member", keyOf("bob"), true, false},
      {"stranger", keyOf("carl"), false, false},
      {"anonymous", "~", false, false},
  };
  std::map<std::string, std::unique_ptr<SseClient>> streams;
  for (const auto& r : readers) {
    streams[r.name] = std::make_unique<SseClient>(port, "/" + r.key + "/@ann/");
    ASSERT_TRUE(streams[r.name]->ok()) << r.name << " " << streams[r.name]->status();
    ASSERT_NE(streams[r.name]->next().find("\"connected\""), std::string::npos) << r.name;
  }
  // The owner's tab on the account page, where its presence record lives.
  SseClient tab(port, "/" + keyOf("ann") + "/@ann/.zull/here/tab-1");
  ASSERT_TRUE(tab.ok()) << tab.status();

  owner("MOVE", "site", "town");  // a public place, renamed: everyone hears both names
  owner("PUT", "acquisition-plan-2027/");
  share("ann", "acquisition-plan-2027", "bob view");
  owner("MOVE", "acquisition-plan-2027", "layoffs-list");
  owner("PUT", ".zull/here/tab-1",
        R"({"at":"layoffs-list","hover":"layoffs-list","fx":0.5,"sel":[{"at":"layoffs-list"},{"at":"town"}]})");
  owner("PUT", "town@draft/");  // a branch of the public place, told last

  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    auto records = until(*streams[r.name], "town@draft");
    std::string all = joined(records);
    auto moves = ofType(records, "moved");
    ASSERT_FALSE(moves.empty()) << all;
    EXPECT_EQ(moves[0]["from"], "site") << all;
    EXPECT_EQ(moves[0]["to"], "town") << all;
    EXPECT_NE(all.find("\"paths\":[\"site\",\"town\"]"), std::string::npos) << all;

    auto presence = ofType(records, "presence");
    ASSERT_FALSE(presence.empty()) << all;
    nlohmann::json row;
    for (const auto& p : presence)
      for (const auto& u : p["users"])
        if (u.value("who", "") == "ann" && u.contains("sel")) row = u;
    ASSERT_TRUE(row.is_object()) << all;
    if (!r.member) {
      for (const auto& name : kPrivateNames) {
        EXPECT_EQ(all.find(name), std::string::npos) << name << " told to " << r.name << ":\n" << all;
      }
      // Ann is still there for them, only not where she is.
      EXPECT_EQ(row.dump(), R"({"id":")" + row.value("id", "") + R"(","sel":[{"at":"town"}],"who":"ann"})");
      continue;
    }
    ASSERT_EQ(moves.size(), 2u) << all;
    EXPECT_EQ(moves[1]["from"], "acquisition-plan-2027") << all;
    EXPECT_EQ(moves[1]["to"], "layoffs-list") << all;
    EXPECT_NE(all.find("\"paths\":[\"acquisition-plan-2027\",\"layoffs-list\"]"), std::string::npos) << all;
    EXPECT_EQ(row.value("at", ""), "layoffs-list") << all;
    EXPECT_EQ(row.value("hover", ""), "layoffs-list") << all;
    EXPECT_EQ(row["sel"].size(), 2u) << all;
    EXPECT_EQ(all.find("\"paths\":[\"acquisition-plan-2027\"]") != std::string::npos, r.sawItMade) << all;
  }
  // The account page's rows, asked for, are shown the same way.
  for (const auto& r : readers) {
    auto rows = fetch(port, "GET", "/" + r.key + "/@ann/.zull/here");
    ASSERT_EQ(rows.status, 200) << r.name;
    EXPECT_NE(rows.body.find("{\"at\":\"town\"}"), std::string::npos) << r.name << ": " << rows.body;
    EXPECT_EQ(rows.body.find("layoffs-list") != std::string::npos, r.member) << r.name << ": " << rows.body;
  }
}

TEST_F(AccountStream, AReplayTellsAnAnonymousReaderNoMore) {
  SseClient live(port, "/~/@ann/");
  ASSERT_TRUE(live.ok());
  live.next();
  owner("MOVE", "site", "town");
  auto seen = until(live, "\"moved\"");
  int64_t after = nlohmann::json::parse(seen.back())["seq"];
  owner("PUT", "acquisition-plan-2027/");
  owner("MOVE", "acquisition-plan-2027", "layoffs-list");
  owner("PUT", "town@draft/");
  until(live, "town@draft");

  SseClient back(port, "/~/@ann/", "Last-Event-ID: " + std::to_string(after) + "\r\n");
  ASSERT_TRUE(back.ok());
  auto replayed = until(back, "town@draft");
  ASSERT_FALSE(replayed.empty());
  EXPECT_EQ(replayed.front(), "{\"type\":\"connected\",\"seq\":" + std::to_string(after) + "}");
  std::string all = joined(replayed);
  for (const auto& name : kPrivateNames) {
    EXPECT_EQ(all.find(name), std::string::npos) << name << " replayed:\n" << all;
  }
  // The public events replayed are all there were after the one asked from.
  EXPECT_EQ(replayed.size(), 2u) << all;
}

}  // namespace
}  // namespace torvane
