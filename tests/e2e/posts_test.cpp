// Forms posted into a place's sheets on the real program: a row and its upload land in the tree and the keeper
// commits them, visitors post only into the dot sheets an editor made, and the editors hear of each post.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "base/docs/csv_tree.h"
#include "e2e/served.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/git_files.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using testing::Answer;
using testing::fetch;
using testing::slurp;

// Ends with its own line break, so a further header such as Accept or Referer can be joined
// straight on.
const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded\r\n";

// Posts forms at a running server and follows each one to where it ends up: the answer, the sheet,
// the git commit and the sheet's chat. SetUp makes ann's site, lets bob edit and everyone view,
// and starts the program last, so the shares stand before the first request. Tests post with a key
// through at(), or as a visitor through "/~/".
class PostsOverHTTP : public testing::ServedSite {
 protected:
  void SetUp() override {
    Served::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("9a4c2e10-0000-4d3e-8f5a-0123456789cd"));
    share("ann", "site", "bob edit");
    share("ann", "site", "* view");
    start();
  }

  std::string at(const std::string& key, const std::string& rest) { return "/" + key + "/" + siteID + "/" + rest; }
};

TEST_F(PostsOverHTTP, AFormWithAFileLandsAsARowAndAFileThatTheKeeperCommits) {
  // What the start-up settles is committed first, so the post's commit is the post's alone.
  ASSERT_TRUE(testing::eventually([&] { return gitAt(site, {"status", "--porcelain"}).first.empty(); }));
  // Taken before the post, as the mark from which committedAfter finds the new commit.
  std::string head = gitAt(site, {"rev-parse", "--verify", "-q", "HEAD"}).first;
  // The name holds a comma to try the sheet's quoting, and the photo holds bytes that are not
  // valid UTF-8. The space after \xD8 matters: a hex escape runs on through any hex digits that
  // follow it.
  std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nFay, of far\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\xFF\xD8 not really a picture\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"then\"\r\n\r\nthanks.html\r\n"
      "--zz--\r\n";
  Answer posted = fetch(port, "POST", at(keyOf("bob"), "forms/list.csv"),
                        "Content-Type: multipart/form-data; boundary=zz\r\n", body);
  ASSERT_EQ(posted.status, 303) << posted.body;
  // The field "then" says where to go next. It is taken from the place's root, not from the
  // sheet's folder forms/, and the poster's key stays in the address.
  EXPECT_EQ(posted.header("location"), at(keyOf("bob"), "thanks.html"));

  std::string commit = committedAfter(head);
  std::string changed = gitAt(site, {"show", "--name-only", "--format=%an|%s", commit}).first;
  // rfind from position 0 can match at the start alone, so this means "begins with". The commit's
  // author is the one who posted.
  EXPECT_EQ(changed.rfind("bob|a post to forms/list.csv\n", 0), 0u) << changed;
  EXPECT_NE(changed.find("forms/list.csv\n"), std::string::npos) << changed;
  EXPECT_NE(changed.find("/photo.jpg"), std::string::npos) << changed;

  auto rows = csvRecords(gitAt(site, {"show", commit + ":forms/list.csv"}).first).records;
  ASSERT_EQ(rows.size(), 2u);
  // The heading is "when" and then the form's fields in their order; "then" steers the answer and
  // gets no column.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"when", "name", "photo"}));
  EXPECT_EQ(rows[1][1], "Fay, of far");
  std::string photo = rows[1][2];
  EXPECT_EQ(photo.rfind("forms/list/", 0), 0u) << photo;
  // The line break before the next boundary belongs to the boundary, so the stored file ends at
  // "picture".
  EXPECT_EQ(gitAt(site, {"show", commit + ":" + photo}).first, "\xFF\xD8 not really a picture");

  // The row reads back through the protocol at the address the answer names.
  Answer json =
      fetch(port, "POST", at(keyOf("bob"), "forms/list.csv"), urlencoded + "Accept: application/json\r\n", "name=Gus");
  ASSERT_EQ(json.status, 201) << json.body;
  // Lines count from 1 after the heading: Fay's row is line[1] and this one line[2].
  EXPECT_EQ(nlohmann::json::parse(json.body)["at"], "forms/list.csv/line[2]");
  Answer row = fetch(port, "GET", at(keyOf("ann"), "forms/list.csv/line[2]"), "Accept: application/json\r\n");
  EXPECT_EQ(row.status, 200) << row.body;
  EXPECT_NE(row.body.find("Gus"), std::string::npos) << row.body;

  // The editors heard of both posts in the sheet's chat.
  auto chats = listChats(chatsDirAt(site));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].name, "forms/list.csv");
  std::vector<ChatMessage> messages;
  // Each try stores what it read, so messages keeps the last reading even if the wait runs out,
  // and the size check below reports it.
  testing::eventually([&] { return (messages = readChatMessages(chatsDirAt(site), chats[0].id)).size() >= 2; });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].author, "bob");
  // The text names the upload as the visitor's own file name, while the attachment below points at
  // its path in the tree.
  EXPECT_EQ(messages[0].text, "a new one in forms/list.csv\nname: Fay, of far\nphoto: photo.jpg");
  ASSERT_EQ(messages[0].more.size(), 1u);
  EXPECT_EQ(messages[0].more[0].at, photo);
}

TEST_F(PostsOverHTTP, VisitorsPostIntoTheDotSheetsEditorsMadeAndNowhereElse) {
  // An ordinary sheet refuses a visitor's post with 405; a dot sheet that no editor has made yet
  // answers 404.
  EXPECT_EQ(fetch(port, "POST", "/~/" + siteID + "/list.csv", urlencoded, "a=1").status, 405);
  EXPECT_EQ(fetch(port, "POST", "/~/" + siteID + "/.signups.csv", urlencoded, "a=1").status, 404);
  EXPECT_FALSE(fs::exists(site + "/list.csv"));

  Answer made = fetch(port, "POST", at(keyOf("ann"), ".signups.csv"), urlencoded, "email=ann%40here.example");
  ASSERT_EQ(made.status, 303) << made.body;
  // "note" is a field the sheet does not have yet, and it becomes a new column. With no "then" in
  // the form, the answer leads back to the Referer with #sent added.
  Answer visitor = fetch(port, "POST", "/~/" + siteID + "/.signups.csv",
                         urlencoded + "Referer: http://127.0.0.1/~/" + siteID + "/\r\n",
                         "email=fay%40far.example&note=%3DHYPERLINK(1)");
  ASSERT_EQ(visitor.status, 303) << visitor.body;
  EXPECT_EQ(visitor.header("location"), "http://127.0.0.1/~/" + siteID + "/#sent");

  // Off the tree: nothing to commit, and only editors read it.
  EXPECT_FALSE(fs::exists(site + "/.signups.csv"));
  auto rows = csvRecords(slurp(backstageOf(site) + "/.signups.csv")).records;
  // The heading, ann's row and the visitor's row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][1], "fay@far.example");
  // %3D decodes to "=", which a spreadsheet would take as the start of a formula; the apostrophe
  // put before it keeps the cell text.
  EXPECT_EQ(rows[2][2], "'=HYPERLINK(1)");
  EXPECT_EQ(fetch(port, "GET", "/~/" + siteID + "/.signups.csv").status, 404);
  auto messages = readChatMessages(chatsDirAt(site), listChats(chatsDirAt(site)).at(0).id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].author, "a visitor");
  // A visitor's post is addressed to those who can edit: the owner and bob.
  EXPECT_EQ(messages[1].to, (std::vector<std::string>{"ann", "bob"}));
}

TEST_F(PostsOverHTTP, TheEleventhPostFromOneClientIsToldToWait) {
  // n runs from 0 to 9, ten posts that all pass, so the next one is the eleventh.
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(fetch(port, "POST", at(keyOf("bob"), "list.csv"), urlencoded, "n=" + std::to_string(i)).status, 303);
  Answer refused = fetch(port, "POST", at(keyOf("bob"), "list.csv"), urlencoded, "n=10");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "600");
  // The heading and ten rows: the refused post left nothing in the sheet.
  EXPECT_EQ(csvRecords(slurp(site + "/list.csv")).records.size(), 11u);
}

}  // namespace
}  // namespace torvane
