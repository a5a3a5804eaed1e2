// Keeping an account folder in line with its listing on a real cloud program: checkouts follow their places'
// new names, checkouts of deleted places go to the desktop trash only on the cloud's 404, new places of the owner
// are cloned, and dropped folders and files become places with Latin names; the account's deletion leaves plain
// repositories.
#include "machine/account_follow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/app_files.h"
#include "fakes/fake_smtp.h"
#include "keeper/account_follow.h"
#include "keeper/key_gates.h"
#include "keeper/local_places.h"
#include "keeper/machine.h"
#include "machine/bring.h"
#include "machine/local_accounts.h"
#include "machine/service_client.h"
#include "machine_fixture.h"
#include "places/git_files.h"
#include "places/names.h"
#include "support/events.h"
#include "support/files.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

// The naming functions are tried here on a bare temporary directory, without a cloud or an
// account.
class LooseNames : public ::testing::Test {
 protected:
  // The Err that loadLatinLetters gives reads as true when something failed, so ASSERT_FALSE
  // demands success. A failure here ends the test before a name is compared.
  void SetUp() override {
    unsetenv("TORVANE_SRC");
    makeAppFiles();
    ASSERT_FALSE(loadLatinLetters());
  }
  testing::TempDir dir;
};

// Every wanted name is checked against what already lies in the directory, files and folders
// alike. Nothing is created between the cases, so each one sees the same five entries and their
// order does not matter.
TEST_F(LooseNames, FreeNameIsTheFirstFreeLatinName) {
  std::string d = dir.path();
  fs::create_directory(d + "/Mon-Dossier");
  fs::create_directory(d + "/site-2");
  testing::spit(d + "/notes", "");
  testing::spit(d + "/a.b", "");
  // The link points at nothing, so a check that follows links would call "gone" free. The name is
  // still taken, and the case below expects "gone-2".
  fs::create_symlink(d + "/nowhere", d + "/gone");
  struct Case {
    std::string name, want;
  };
  // The name is made Latin first and tested for being free after that: "Mon Dossier" turns into
  // "Mon-Dossier", which exists, and so ends as "Mon-Dossier-2". A number already at the end is
  // counted up ("site-2" gives "site-3", not "site-2-2"), and the number goes before an extension
  // ("a-2.b"). Two spaces give one hyphen, and a name with nothing usable left becomes "Folder".
  const std::vector<Case> cases = {
      {"Mon Dossier", "Mon-Dossier-2"},
      {"Autre dossier", "Autre-dossier"},
      {"שלום", "shlvm"},
      {"!!!", "Folder"},
      {"notes", "notes-2"},
      {"gone", "gone-2"},
      {"site-2", "site-3"},
      {"a.b", "a-2.b"},
      {"a  b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(freeName(d, c.name), d + "/" + c.want) << c.name;
}

// Only the last extension is dropped, so "archive.tar.gz" goes into "archive.tar". "plan" has no
// extension, and its folder would need the name that the file itself still holds, which is why it
// becomes "plan-2".
TEST_F(LooseNames, WrapLooseMovesTheFileIntoAFolderNamedAfterItsStem) {
  std::string d = dir.path();
  struct Case {
    std::string file, folder;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "notes"}, {"plan", "plan-2"}, {"Mes notes.md", "Mes-notes"}, {"archive.tar.gz", "archive.tar"}};
  for (const auto& c : cases) {
    testing::spit(d + "/" + c.file, c.file);
    // The file keeps its full name inside the new folder; its content is its own name, so the read
    // below also shows that the right file was moved.
    EXPECT_EQ(wrapLoose(d, c.file), d + "/" + c.folder) << c.file;
    EXPECT_FALSE(fs::exists(d + "/" + c.file)) << c.file;
    EXPECT_EQ(testing::slurp(d + "/" + c.folder + "/" + c.file), c.file);
  }
  // A file that is not there: nothing made.
  EXPECT_EQ(wrapLoose(d, "absent.txt"), "");
  EXPECT_FALSE(fs::exists(d + "/absent"));
}

// The cloud holds ann's place "site" with one commit; bob may edit ann's account; mail goes to a stand-in.
class AccountFollow : public testing::MachineServed {
 protected:
  // The people file and the mail settings are written before start(), so that the cloud program
  // has them from its first moment. The port can be read here because the smtp member is
  // constructed before SetUp runs.
  void SetUp() override {
    ServedSite::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeSite("5b0c9a8e-1f2d-4e3c-9a7b-6c5d4e3f2a1b"));
    testing::spit(site + "/a.md", "hello\n");
    testing::commitAll(site, "first");
    testing::spit(lineFile(PlaceLoc{"ann", ""}, ".people"), "ann own\nbob edit\n");
    extraEnv = {{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", std::to_string(smtp.port())}};
    start();
    startMachine();
    gitSignsIn("token-ann");
  }
  // Signs in with the token and adds the owner's account under that same token; an empty token
  // gives an account without a sign-in. If adding fails, the expectation is marked failed and
  // nullptr is returned.
  std::shared_ptr<LocalAccount> as(const std::string& owner, const std::string& token) {
    signIn(token);
    auto made = addLocalAccount(owner, token);
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    recall(**made);
    return *made;
  }
  // The account's "tree" events telling of exactly these paths, after the seq.
  int told(const std::vector<std::string>& paths, int64_t after) {
    int n = 0;
    for (const auto& e : testing::eventsOf("@ann", after))
      if (e.value("type", "") == "tree" && e.contains("paths") && e["paths"] == nlohmann::json(paths)) n++;
    return n;
  }
  // Deletes the place on the cloud as its owner's own session does; the status.
  int deleteOnCloud(LocalAccount& account, const std::string& name) {
    Headers typed;
    typed.set("Typed", name);
    typed.set("Cookie", "zull=" + signedIn());
    typed.set("Authorization", "");
    return cloudDo(account.root, "DELETE", name, "", typed).status;
  }
  // Gives an empty string when the folder has no such remote, which the tests use to tell a plain
  // repository from a checkout.
  std::string remoteOf(const std::string& folder) { return gitConf(folder, "remote \"torvane\"", "url"); }
  // The desktop trash keeps the thing itself under files/ and a record of where it came from under
  // info/, as a .trashinfo of the same name.
  std::string trashed(const std::string& name) { return home + "/.local/share/Trash/files/" + name; }
  std::string cloudDir(const std::string& name) { return dir.path() + "/repos/ann/" + name; }
  // The checkout's head is on the cloud's branch main.
  bool onCloud(const std::string& folder, const std::string& name) {
    auto local = gitAt(folder, {"rev-parse", "HEAD"});
    auto cloud = gitAt(cloudDir(name), {"rev-parse", "--verify", "-q", "refs/heads/main"});
    return local.second && cloud.second && local.first == cloud.first;
  }

  testing::FakeSmtp smtp{{}};
};

// The MOVE goes directly to the cloud, so the folder on disk still has its old name until follow()
// runs. The checkout's id stays the same through the rename; its folder name and its remote are
// what change.
TEST_F(AccountFollow, APlaceRenamedOnTheCloudRenamesItsCheckoutAndRepointsItsRemote) {
  auto ann = as("ann", "token-ann");
  ASSERT_FALSE(bringPlace(ann, "site"));
  ASSERT_EQ(cloudDo(ann->root, "MOVE", "site", "renamed", Headers{}).status, 204);
  follow(ann);
  EXPECT_FALSE(fs::exists(ann->root + "/site"));
  EXPECT_EQ(testing::slurp(ann->root + "/renamed/a.md"), "hello\n");
  EXPECT_EQ(remoteOf(ann->root + "/renamed"), service() + "/ann/renamed.git");
  EXPECT_EQ(gitID(ann->root + "/renamed"), siteID);
  EXPECT_TRUE(gitAt(ann->root + "/renamed", {"fetch", "-q", "torvane"}).second) << "the new remote answers";
}

// There is no follow() here: the store's own calls have to bring the disk in line. The move is
// checked as soon as it returns, while the new place is waited for, because its checkout and its
// first commit may arrive later.
TEST_F(AccountFollow, TheAccountStoresNewAndMovedPlacesAreKeptInLineOnDisk) {
  auto ann = as("ann", "token-ann");
  ASSERT_FALSE(bringPlace(ann, "site"));
  LocalAccountStore store(ann->root, ann->id, ann);
  ASSERT_FALSE(store.move("site", "moved"));
  EXPECT_FALSE(fs::exists(ann->root + "/site"));
  EXPECT_EQ(testing::slurp(ann->root + "/moved/a.md"), "hello\n");
  EXPECT_EQ(remoteOf(ann->root + "/moved"), service() + "/ann/moved.git");

  ASSERT_FALSE(store.mkdir("blank"));
  std::string blank = ann->root + "/blank";
  ASSERT_TRUE(testing::eventually([&] { return onCloud(blank, "blank"); }));
  EXPECT_EQ(gitID(cloudDir("blank")), gitID(blank));
  // The whole log is compared, so the new place must have exactly one commit.
  EXPECT_EQ(testing::git(blank, {"log", "--format=%s"}), "Initial commit");
}

// Two conditions must meet before a checkout is trashed: its id is gone from the listing, and the
// cloud answers 404 for its name. "keep" meets only the first, "site" meets both once it is
// deleted.
TEST_F(AccountFollow, APlaceDeletedOnTheCloudGoesToTheTrashOnlyOnItsFourOhFour) {
  auto ann = as("ann", "token-ann");
  ASSERT_FALSE(bringPlace(ann, "site"));
  // A second checkout whose id the listing lacks, while the cloud still answers for its name, stays.
  std::string keep = ann->root + "/keep";
  fs::create_directory(keep);
  testing::git(keep, {"init", "-q", "-b", "main"});
  testing::git(keep, {"config", "torvane.id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"});
  testing::git(keep, {"remote", "add", "torvane", service() + "/ann/keep.git"});
  // The cloud's "keep" gets an id that differs from the checkout's in its second group (0000
  // against 5f4e). The listing therefore lacks the checkout's id although the name is answered.
  ASSERT_EQ(cloudDo(ann->root, "PUT", "keep/", "9d8c7b6a-0000-4d3c-8b2a-1f0e9d8c7b6a", Headers{}).status, 204);

  // This first pass runs before anything is deleted, and shows that neither folder is touched
  // without a 404.
  follow(ann);
  EXPECT_TRUE(fs::exists(ann->root + "/site/a.md")) << "the place is still there";
  EXPECT_TRUE(fs::exists(keep)) << "the cloud answered for its name";

  ASSERT_EQ(deleteOnCloud(*ann, "site"), 204);
  follow(ann);
  EXPECT_FALSE(fs::exists(ann->root + "/site"));
  EXPECT_EQ(testing::slurp(trashed("site") + "/a.md"), "hello\n");
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/info/site.trashinfo"));
  EXPECT_TRUE(fs::exists(keep));
}

// The place really is deleted, so a 404 would be due, but the cloud is stopped before it can give
// one. No answer must not be taken for a deletion, or an outage would empty the account's folder
// into the trash.
TEST_F(AccountFollow, WithTheCloudDownNothingMoves) {
  auto ann = as("ann", "token-ann");
  ASSERT_FALSE(bringPlace(ann, "site"));
  ASSERT_EQ(deleteOnCloud(*ann, "site"), 204);
  program->kill();
  program.reset();
  follow(ann);
  EXPECT_TRUE(fs::exists(ann->root + "/site/a.md"));
  EXPECT_FALSE(fs::exists(trashed("site")));
}

// The same account is opened three times in turn: by ann to make the place "fresh", by bob who may
// only edit, and by ann again. Each opening is dropped before the next, and only the last one may
// clone.
TEST_F(AccountFollow, ANewPlaceIsClonedForTheOwnerOnly) {
  const std::string fresh = "0f1e2d3c-4b5a-4968-8776-655443322110";
  auto first = as("ann", "token-ann");
  ASSERT_EQ(cloudDo(first->root, "PUT", "fresh/", fresh, Headers{}).status, 204);
  dropLocalAccount(first->root);
  {
    auto bob = as("ann", "token-bob");
    ASSERT_TRUE(fetchRows(*bob));
    // The role has to be known as "edit" before follow() runs; otherwise the missing clones would
    // prove nothing about editors.
    ASSERT_EQ(recall(*bob).first.role, "edit");
    follow(bob);
    // Something that must not happen cannot be polled for, so a wrongly started clone is given
    // half a second to show itself.
    usleep(500000);
    EXPECT_FALSE(fs::exists(bob->root + "/fresh")) << "an editor of the account gets no clone";
    EXPECT_FALSE(fs::exists(bob->root + "/site"));
    dropLocalAccount(bob->root);
  }
  auto ann = as("ann", "token-ann");
  follow(ann);
  // Clones are waited for, up to twenty seconds each. The id is looked at here because the folder
  // may exist before its clone is complete.
  ASSERT_TRUE(testing::eventually([&] { return gitID(ann->root + "/fresh") == fresh; }, std::chrono::seconds(20)));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(ann->root + "/site/a.md"); }, std::chrono::seconds(20)));
  EXPECT_EQ(remoteOf(ann->root + "/fresh"), service() + "/ann/fresh.git");
  EXPECT_EQ(gitID(ann->root + "/site"), siteID);
}

// The adopted folder could be told of twice: once when it is adopted here, and once more when the
// cloud's news of the same place returns through the relay. Exactly one event may remain. The
// relay must be open before adopt(), or the second path would not be exercised.
TEST_F(AccountFollow, AnAdoptedFolderIsToldOnceWhileTheAccountsRelayRuns) {
  auto ann = as("ann", "token-ann");
  testing::TestRelay relay("@ann", ann->root);
  ASSERT_TRUE(testing::eventually([] { return relayOpen("@ann"); }, std::chrono::seconds(20)));
  testing::spit(ann->root + "/Mon Dossier/x.md", "x\n");
  std::string made = ann->root + "/Mon-Dossier";
  // The log's position is taken just before adopt(), so that earlier events are not counted.
  int64_t after = logSince("@ann", 0).cur;
  adopt(ann);
  ASSERT_TRUE(testing::eventually([&] { return onCloud(made, "Mon-Dossier"); }, std::chrono::seconds(30)));
  // The cloud's news of the new place comes back through the relay, and the listing is read again.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::slurp(ann->root + "/.zull/house.json").find("\"Mon-Dossier\"") != std::string::npos; },
      std::chrono::seconds(20)));
  usleep(1500000);  // room for a second telling to come as well
  EXPECT_EQ(told({"Mon-Dossier"}, after), 1);
  EXPECT_TRUE(relay.stop());
}

// "Mon-Dossier" already has a Latin name and keeps it, so "Mon Dossier" has to become
// "Mon-Dossier-2"; the x.md and y.md checks below show that the two were not swapped. In "Mes
// idées.md" the é turns into a hyphen, which gives "Mes-id-es".
TEST_F(AccountFollow, DroppedFoldersAndFilesBecomePlacesWithLatinNames) {
  auto ann = as("ann", "token-ann");
  testing::spit(ann->root + "/Mon Dossier/x.md", "x\n");
  testing::spit(ann->root + "/Mon-Dossier/y.md", "y\n");
  testing::spit(ann->root + "/notes.txt", "n\n");
  testing::spit(ann->root + "/Mes idées.md", "i\n");
  int64_t after = logSince("@ann", 0).cur;
  adopt(ann);
  for (std::string name : {"Mon-Dossier", "Mon-Dossier-2", "notes", "Mes-id-es"}) {
    std::string at = ann->root + "/" + name;
    // The remote and the pushed commit are awaited together, since either may be there before the
    // other.
    ASSERT_TRUE(
        testing::eventually([&] { return !remoteOf(at).empty() && onCloud(at, name); }, std::chrono::seconds(30)))
        << name;
    EXPECT_EQ(remoteOf(at), service() + "/ann/" + name + ".git");
    EXPECT_FALSE(gitID(at).empty());
    EXPECT_EQ(gitID(cloudDir(name)), gitID(at)) << "the cloud's place has the folder's id";
  }
  EXPECT_FALSE(fs::exists(ann->root + "/Mon Dossier"));
  EXPECT_FALSE(fs::exists(ann->root + "/notes.txt"));
  EXPECT_TRUE(gitAt(cloudDir("notes"), {"cat-file", "-e", "HEAD:notes.txt"}).second);
  EXPECT_TRUE(gitAt(cloudDir("Mes-id-es"), {"cat-file", "-e", "HEAD:Mes-id-es.md"}).second)
      << "a file's name becomes Latin before it is wrapped";
  EXPECT_TRUE(gitAt(cloudDir("Mon-Dossier-2"), {"cat-file", "-e", "HEAD:x.md"}).second);
  EXPECT_TRUE(gitAt(cloudDir("Mon-Dossier"), {"cat-file", "-e", "HEAD:y.md"}).second);
  // Another pass finds nothing loose.
  adopt(ann);
  // The count starts before the first pass and is taken after the second, so one event for each
  // name means that the second pass told nothing. The pause gives a late event time to arrive.
  usleep(500000);
  for (std::string name : {"Mon-Dossier", "Mon-Dossier-2", "notes", "Mes-id-es"})
    EXPECT_EQ(told({name}, after), 1) << name;
}

// The first sign-in leaves a listing behind, from which the account still knows its role as "own"
// after it is opened with no token. The folder can then be committed locally, but it gets no
// remote, no id and no place on the cloud until somebody signs in.
TEST_F(AccountFollow, WithoutASignInALooseFolderIsCommittedAndWaits) {
  auto first = as("ann", "token-ann");
  dropLocalAccount(first->root);
  signIn("");
  auto ann = as("ann", "");
  ASSERT_EQ(recall(*ann).first.role, "own") << "the kept listing";
  testing::spit(ann->root + "/draft/d.md", "d\n");
  std::string draft = ann->root + "/draft";
  adopt(ann);
  ASSERT_TRUE(testing::eventually([&] { return gitAt(draft, {"rev-parse", "--verify", "-q", "HEAD"}).second; }));
  // The commit is already there at this point; the pause leaves time for an upload that must not
  // follow it.
  usleep(300000);
  EXPECT_EQ(remoteOf(draft), "");
  EXPECT_EQ(gitID(draft), "");
  EXPECT_FALSE(fs::exists(cloudDir("draft")));
  EXPECT_TRUE(gitAt(draft, {"cat-file", "-e", "HEAD:d.md"}).second);

  // Signing in again is enough for the waiting folder: the next adopt() uploads the commit made
  // earlier.
  as("ann", "token-ann");
  adopt(ann);
  ASSERT_TRUE(testing::eventually([&] { return onCloud(draft, "draft"); }));
  EXPECT_EQ(remoteOf(draft), service() + "/ann/draft.git");
}

// Rebuilds by hand the state just before the push: a commit, an id, a cloud place with that same
// id, and the remote, but nothing on the cloud's main. A remote alone must therefore not count as
// a finished upload.
TEST_F(AccountFollow, AnUploadCutOffAfterItsRemoteWasSetIsFinished) {
  auto ann = as("ann", "token-ann");
  std::string cut = ann->root + "/cut";
  testing::spit(cut + "/c.md", "c\n");
  testing::git(cut, {"init", "-q", "-b", "main"});
  testing::commitAll(cut, "first");
  const std::string id = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  testing::git(cut, {"config", "torvane.id", id});
  ASSERT_EQ(cloudDo(ann->root, "PUT", "cut/", id, Headers{}).status, 204);
  testing::git(cut, {"remote", "add", "torvane", service() + "/ann/cut.git"});
  adopt(ann);
  ASSERT_TRUE(testing::eventually([&] { return onCloud(cut, "cut"); }));
  EXPECT_EQ(remoteOf(cut), service() + "/ann/cut.git");
}

// Deletion takes two calls. The first, with an empty code, is refused with 202 and sends a letter;
// the second must bring the code from it. Only then are the remote, the id and the listing
// removed, while the folder and its .git stay.
TEST_F(AccountFollow, ClosingTheAccountLeavesPlainRepositories) {
  auto carl = as("carl", "token-carl");
  std::string kept = carl->root + "/kept";
  fs::create_directories(kept);
  testing::git(kept, {"init", "-q", "-b", "main"});
  testing::git(kept, {"config", "torvane.id", "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7081"});
  testing::git(kept, {"remote", "add", "torvane", service() + "/carl/kept.git"});
  // The listing must exist beforehand, or its absence at the end would show nothing.
  ASSERT_TRUE(fs::exists(carl->root + "/.zull/house.json"));

  Err asked = closeAccount(carl, "carl", "");
  ASSERT_TRUE(asked && asked->refusal());
  EXPECT_EQ(asked->refusal()->code, 202);
  EXPECT_EQ(asked->refusal()->words, "a code went to your email");
  auto sessions = smtp.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  std::smatch m;
  std::string letter = sessions[0].message();
  // The code is eight lowercase hex digits, caught as the first group and handed back below.
  ASSERT_TRUE(std::regex_search(letter, m, std::regex("the code: ([0-9a-f]{8})"))) << letter;

  Err wrong = closeAccount(carl, "carl", "00000000");
  ASSERT_TRUE(wrong && wrong->refusal());
  EXPECT_EQ(wrong->refusal()->code, 403);
  // The very same account object must still be registered after the 403, not merely one like it.
  EXPECT_EQ(localAccountAt(carl->root), carl) << "a refused deletion forgets nothing";

  EXPECT_FALSE(closeAccount(carl, "carl", m[1]));
  EXPECT_EQ(localAccountAt(carl->root), nullptr);
  EXPECT_EQ(remoteOf(kept), "");
  EXPECT_EQ(gitID(kept), "");
  EXPECT_TRUE(fs::exists(kept + "/.git"));
  EXPECT_FALSE(fs::exists(carl->root + "/.zull/house.json"));
  EXPECT_FALSE(mine(*carl)) << "nothing of the listing is the account's any more";
}

}  // namespace
}  // namespace torvane
