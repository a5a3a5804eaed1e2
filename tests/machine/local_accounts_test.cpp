// Local accounts against a real cloud program: the first sign-in registers the account folder and mirrors its
// listing, and a cold start with the service away still lists it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/bring.h"
#include "machine/local_accounts.h"
#include "machine/service_client.h"
#include "machine_fixture.h"
#include "protocol/cards.h"
#include "support/events.h"

namespace torvane {
namespace {

// Signs in at a running cloud program and follows what the machine then keeps for the account: the
// registered LocalAccount, its rows in memory, the house.json mirror and the events on its stream.
// Later tests drop the account and add it again, to show what survives on disk and when a token is
// replaced. Registration after a sign-in happens in a background task, so that test polls, while
// addLocalAccount() and addLocalAccounts() are followed by checks at once. The last two tests need
// no service and check how rows are compared and told apart.
class LocalAccounts : public testing::MachineServed {
 protected:
  // canonical() throws when the folder is missing, so it has to exist before this is called.
  std::string annFolder() { return std::filesystem::canonical(torvaneDir() + "/ann").string(); }
  static bool lists(const std::vector<Row>& rows, const std::string& name) {
    for (const auto& r : rows)
      if (r.name == name) return true;
    return false;
  }
};

TEST_F(LocalAccounts, TheFirstSignInRegistersTheAccountAndMirrorsItsListing) {
  std::filesystem::create_directories(torvaneDir() + "/ann");
  // The keeper starts while nobody is signed in, so the account can only come from its noticing
  // the later sign-in.
  go(keepEveryLocalAccount);
  EXPECT_FALSE(localAccountOf("ann")) << "nothing before the first sign-in";
  signIn("token-ann");
  std::shared_ptr<LocalAccount> ann;
  // Waits at most 200 times 10 ms, about 2 seconds. The assignment in the condition keeps the
  // account found, and the assertion after the loop catches a timeout.
  for (int i = 0; i < 200 && !(ann = localAccountOf("ann")); i++) usleep(10000);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->root, annFolder());
  EXPECT_EQ(ann->id, "@ann");
  EXPECT_EQ(localID(ann->root), "@ann") << "the account folder's id is its stream key";
  EXPECT_EQ(localAt("@ann"), ann->root);

  auto [self, rows] = recall(*ann);
  EXPECT_EQ(self.owner, "ann");
  EXPECT_TRUE(self.me) << "the listing was asked with ann's token";
  EXPECT_TRUE(lists(rows, "site"));
  // With exceptions turned off, a missing or broken file parses to a discarded value, which is no
  // object and fails the next assertion instead of throwing.
  auto house = nlohmann::json::parse(testing::slurp(ann->root + "/.zull/house.json"), nullptr, false);
  ASSERT_TRUE(house.is_object());
  bool site = false;
  for (const auto& r : house["rows"]) site = site || r.value("name", "") == "site";
  EXPECT_TRUE(site) << house.dump();
  EXPECT_EQ(std::filesystem::status(ann->root + "/.zull/house.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  bool told = false;
  for (const auto& e : testing::eventsOf("@ann", 0))
    if (e.value("type", "") == "tree")
      for (const auto& p : e["paths"]) told = told || p == "site";
  EXPECT_TRUE(told) << "the account's stream hears of the listing's new names";
  EXPECT_EQ(localWhoOf("token-ann"), "ann");
  EXPECT_EQ(whoOf("token-ann"), "ann");
}

TEST_F(LocalAccounts, AColdStartWithTheServiceAwayStillListsTheAccount) {
  signIn("token-ann");
  auto made = addLocalAccount("ann", "token-ann");
  ASSERT_TRUE(made.ok());
  // This fetch leaves the listing on disk. Without it the cold start below would have nothing to
  // list.
  ASSERT_TRUE(fetchRows(**made));
  std::string root = (*made)->root;
  // The service stops, and the machine starts again knowing no account.
  program->kill();
  // The program must have ended before the account is added again, or a last answer could still
  // bring the rows and hide a broken mirror.
  program->wait(5000);
  dropLocalAccount(root);
  ASSERT_FALSE(localAccountAt(root));
  addLocalAccounts("token-ann", false);
  auto again = localAccountAt(root);
  ASSERT_TRUE(again);
  // The old account is still held by made, so its address cannot be reused and two different
  // pointers do mean two objects.
  ASSERT_NE(again, *made) << "a fresh account, as a new process has";
  EXPECT_FALSE(fetchRows(*again)) << "the service is away";
  LocalAccountStore store(root, again->id, again);
  auto rows = store.list("");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(lists(*rows, "site"));
  EXPECT_EQ(store.self().owner, "ann");
  EXPECT_EQ(store.self().role, "own");
}

TEST_F(LocalAccounts, OnlyNewAddsOnlyFoldersNotRegistered) {
  std::filesystem::create_directories(torvaneDir() + "/ann");
  std::filesystem::create_directories(torvaneDir() + "/.hidden");
  // The link leads to a real account folder, so it is refused for being a link and not for what it
  // points at.
  std::filesystem::create_directory_symlink(torvaneDir() + "/ann", torvaneDir() + "/link");
  auto first = addLocalAccount("ann", "token-ann");
  ASSERT_TRUE(first.ok());
  // With true, accounts already registered are skipped and ann keeps her token. With false,
  // further down, the same LocalAccount object takes the new token, which is why first can still
  // be asked.
  addLocalAccounts("token-bob", true);
  EXPECT_EQ((*first)->tokenNow(), "token-ann") << "a registered account is left alone";
  EXPECT_FALSE(localAccountOf(".hidden"));
  EXPECT_FALSE(localAccountOf("link")) << "a symbolic link is no account folder";
  addLocalAccounts("token-bob", false);
  EXPECT_EQ((*first)->tokenNow(), "token-bob");
}

TEST(RowsStirred, ChangedAndNewNamesInTheNewOrderThenTheGoneOnes) {
  auto row = [](const std::string& name, const std::string& id) {
    Row r;
    r.name = name;
    r.id = id;
    return r;
  };
  std::vector<Row> old{row("a", "1"), row("b", "2"), row("c", "3")};
  std::vector<Row> now{row("d", "4"), row("b", "2"), row("a", "9")};
  // "d" is new and "a" has another id, so both come in the order of the new list. "b" is unchanged
  // and left out although its position counts for nothing. "c" is gone and goes to the end.
  EXPECT_EQ(rowsStirred(old, now), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_TRUE(rowsStirred(old, old).empty());
}

TEST(AccountRows, AKeyWithoutASlashIsAnAccount) {
  Row r;
  // An empty key has no slash either, yet it is no account.
  EXPECT_FALSE(isAccountRow(r));
  r.key = "bob";
  EXPECT_TRUE(isAccountRow(r));
  r.key = "bob/site";
  EXPECT_FALSE(isAccountRow(r));
}

}  // namespace
}  // namespace torvane
