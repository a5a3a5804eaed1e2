// Who only overhears a chat, and the marks of chats changed through a chat store.
#include "live/chats_mount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/http/request.h"
#include "cloud/tables.h"
#include "live/chat_changes.h"
#include "live/chat_store.h"
#include "places/lines.h"
#include "places/repos.h"
#include "support/files.h"
#include "support/process.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;

ChatMessage said(std::string author, std::vector<std::string> to) {
  ChatMessage m;
  m.author = std::move(author);
  m.to = std::move(to);
  m.role = "user";
  m.text = "words";
  return m;
}

class ChatsMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVANE_REPOS_DIR", (dir.path() + "/repos").c_str(), 1);
    initPaths();
    ASSERT_FALSE(makeTables());
    fs::create_directories(dir.path() + "/repos/ann/notes/.git");
    testing::spit(lineFile(PlaceLoc{"ann", "notes"}, ".people"), "ann own\nbob view\ncat edit\n* see\n");
  }
  void TearDown() override { unsetenv("TORVANE_REPOS_DIR"); }
  testing::TempDir dir;
};

TEST_F(ChatsMountTest, Overheard) {
  std::vector<ChatMessage> toAll = {said("ann", {"*"})};
  std::vector<ChatMessage> toBob = {said("ann", {"*"}), said("ann", {"bob"})};
  std::vector<ChatMessage> byBob = {said("ann", {"*"}), said("Bob", {"ann"})};
  std::vector<ChatMessage> quiet = {said("ann", {"cat"})};
  struct Case {
    const std::vector<ChatMessage>* chat;
    std::string who;
    bool want;
  } cases[] = {
      {&toAll, "bob", true},   // a viewer who hears it only as everyone
      {&toAll, "dan", true},   // and anyone else below edit
      {&toAll, "cat", false},  // an editor answers in it
      {&toAll, "ann", false},  // as does the owner
      {&toBob, "bob", false},  // addressed later on: heard
      {&byBob, "bob", false},  // wrote in it
      {&quiet, "bob", false},  // nothing said to everyone
  };
  for (const Case& c : cases) EXPECT_EQ(overheard("ann", "notes", *c.chat, c.who), c.want) << c.who;
}

TEST_F(ChatsMountTest, ChangesAreMarkedByChat) {
  std::string root = placeDir("ann", "notes");
  ChatStore store(DiskStore(root, "@ann", "ann"));
  auto put = [&](const std::string& path) {
    StringBody body{"{}"};
    return store.put(path, body);
  };
  ASSERT_FALSE(put(".chats/c1/0000000000001-m1.json"));
  std::string chats = chatsDirAt(root);
  auto id = folderID(chats);
  ASSERT_TRUE(id);
  uint64_t before = chatMarks();
  ASSERT_FALSE(put(".chats/c2/0000000000001-m2.json"));
  ASSERT_FALSE(store.move(".chats/c1/0000000000001-m1.json", ".chats/c3/0000000000001-m1.json"));
  auto changed = chatsChangedSince(*id, before);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"c1", "c2", "c3"}));
  uint64_t after = chatMarks();
  EXPECT_TRUE(chatsChangedSince(*id, after).empty());
  ASSERT_FALSE(store.remove(".chats/c2"));
  EXPECT_EQ(chatsChangedSince(*id, after), std::vector<std::string>{"c2"});
  // A folder made anew where the old one was is another folder.
  fs::remove_all(chats);
  fs::create_directories(chats);
  auto again = folderID(chats);
  ASSERT_TRUE(again);
  if (again->born) {
    EXPECT_NE(*again, *id);
  }
  EXPECT_FALSE(folderID(chats + "/missing"));
}

}  // namespace
}  // namespace torvane
