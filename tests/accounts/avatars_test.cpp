/*
 * Drives the avatar handler and the account deletion against accounts written straight to disk and
 * into the indexes. The avatar tests send made-up requests and compare status, headers and body.
 * The deletion tests take its two steps: a first call that mails a code, then the same call with
 * the code read out of the captured mail. The indexes and the pending codes are shared state, so
 * set-up, calls and tear-down have to keep their order.
 */
#include "accounts/avatars.h"
#include "accounts/mail_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <shared_mutex>
#include <thread>

#include "accounts/account_delete.h"
#include "accounts/letters.h"
#include "accounts/people.h"
#include "accounts/signin.h"
#include "accounts/tokens.h"
#include "base/app_files.h"
#include "base/fs/atomic.h"
#include "fakes/scoped_env.h"
#include "places/account_files.h"
#include "places/dot_rules.h"
#include "places/indexes.h"
#include "places/refusals.h"
#include "places/repos.h"
#include "protocol/names.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;

// Lengths are given because the second piece has zero bytes, which would end a plain literal
// early. The pieces are 8, 8 and 20 bytes, 36 in all.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(20, '\1');

class AccountsTest : public testing::MailedAccounts {
 protected:
  void TearDown() override {
    // The index outlives a test, so an address left in it would still be known to the next one.
    for (const auto& name : made) emailIndex().erase(name + "@example.com");
    MailedAccounts::TearDown();
  }
  // An account as sign-in leaves it, with the given token.
  void account(const std::string& name, const std::string& token, bool withEmail = true) {
    made.push_back(name);
    ASSERT_FALSE(writeAtomic(accountFile(name), token, 0600));
    if (withEmail) {
      ASSERT_FALSE(writeAtomic(accountFile(name) + ".email", name + "@example.com", 0600));
      emailIndex().set(name + "@example.com", name);
    }
    std::filesystem::create_directories(placeDir(name, ""));
    // The account owns its space and has view on the instance place, and a deletion has to clear
    // both again.
    ASSERT_FALSE(relines(PlaceLoc{name, ""}, ".people", {{name, name + " own"}}));
    ASSERT_FALSE(members(PlaceLoc{}, {{name, name + " view"}}));
    tokenIndex().set(token, name);
  }
  void place(const std::string& owner, const std::string& name) {
    // An empty .git folder is enough for these tests' places to count; no repository is made.
    std::filesystem::create_directories(placeDir(owner, name) + "/.git");
  }
  Recorder avatar(const std::string& name, const std::string& query = "", const std::string& method = "GET") {
    Recorder w;
    Request r = makeRequest(method, "/api/users/" + name + "/avatar" + (query.empty() ? "" : "?" + query));
    // No router runs here, so the name it would take from the path is set by hand.
    r.pathValues["name"] = name;
    for (const auto& [k, v] : extra) r.header.set(k, v);
    handleGetAvatar(w, r);
    return w;
  }
  std::string mailedCode() {
    std::smatch m;
    if (sent.empty() || !std::regex_search(sent.back().message, m, std::regex("the code: ([0-9a-f]{8})\r\n")))
      return "";
    return m[1];
  }
  // 0 is success and -1 an error that is no refusal, given with its text, so that a failed
  // comparison prints the cause.
  static std::pair<int, std::string> refusalOf(const Err& err) {
    if (!err) return {0, ""};
    if (!err->refusal()) return {-1, err->text()};
    return {err->refusal()->code, err->refusal()->words};
  }

  std::vector<std::string> made;
  std::map<std::string, std::string> extra;
};

TEST_F(AccountsTest, AvatarsAreServedWithTheirCaching) {
  account("ann", std::string(64, 'a'));
  // A missing picture is no error, and a name without an account gets the same answer.
  EXPECT_EQ(avatar("ann").code, 204);
  EXPECT_EQ(avatar("ann").body, "");
  EXPECT_EQ(avatar("nobody").code, 204);

  std::ofstream(avatarFile("ann"), std::ios::binary) << kPNG;
  Recorder w = avatar("ann");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, kPNG);
  EXPECT_EQ(w.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(w.headers.get("Cache-Control"), "max-age=300, stale-while-revalidate=604800");
  std::string modified = w.headers.get("Last-Modified");
  EXPECT_TRUE(
      std::regex_match(modified, std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << modified;

  // A v parameter, even an empty one or one after others, allows a year in caches; w=1 below shows
  // that other parameters don't.
  for (std::string q : {"v=1", "v=", "x=1&v=abc"})
    EXPECT_EQ(avatar("ann", q).headers.get("Cache-Control"), "public, max-age=31536000, immutable") << q;
  EXPECT_EQ(avatar("ann", "w=1").headers.get("Cache-Control"), "max-age=300, stale-while-revalidate=604800");

  extra["If-Modified-Since"] = modified;
  EXPECT_EQ(avatar("ann").code, 304);
  extra["If-Modified-Since"] = "Mon, 01 Jan 2001 00:00:00 GMT";
  EXPECT_EQ(avatar("ann").code, 200);
  extra.clear();

  Recorder head = avatar("ann", "", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
}

// The picture goes out as any file does: ranges, and the conditions by its date.
TEST_F(AccountsTest, AvatarsAnswerRangesAndConditions) {
  account("ann", std::string(64, 'a'));
  std::ofstream(avatarFile("ann"), std::ios::binary) << kPNG;
  // Read from an answer, so the conditions below match the file's time to the second.
  std::string modified = avatar("ann").headers.get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int code;
    std::string body;
  };
  // Of the 36 bytes, 1-3 takes both ends and so gives 3, and a range from 100 on can't be met.
  // When If-Range has another date, the range is dropped and the whole picture sent. In the case
  // of a tag it does not have, the date alone would give 304, but If-None-Match goes before it.
  const std::vector<Case> cases = {
      {"a range", {{"Range", "bytes=0-7"}}, 206, kPNG.substr(0, 8)},
      {"a range past the end", {{"Range", "bytes=100-"}}, 416, "invalid range: failed to overlap\n"},
      {"a range at its time", {{"Range", "bytes=1-3"}, {"If-Range", modified}}, 206, kPNG.substr(1, 3)},
      {"a range at another time", {{"Range", "bytes=1-3"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, kPNG},
      {"unmodified since long ago", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, ""},
      {"unmodified since its time", {{"If-Unmodified-Since", modified}}, 200, kPNG},
      {"any tag", {{"If-None-Match", "*"}}, 304, ""},
      {"a tag it does not have", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}}, 200, kPNG},
      {"a tag to match", {{"If-Match", "\"x\""}}, 412, ""},
  };
  for (const auto& c : cases) {
    extra = c.headers;
    Recorder w = avatar("ann");
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
  }
  // A part keeps the type and caching of the whole; 0-7/36 tells its bytes and the full size.
  extra = {{"Range", "bytes=0-7"}};
  Recorder part = avatar("ann");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-7/" + std::to_string(kPNG.size()));
  EXPECT_EQ(part.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(part.headers.get("Cache-Control"), "max-age=300, stale-while-revalidate=604800");
  extra.clear();
}

TEST_F(AccountsTest, AvatarNamesAreCheckedBeforeTheDisk) {
  account("ann", std::string(64, 'a'));
  std::ofstream(avatarFile("ann"), std::ios::binary) << kPNG;
  // ann has a picture and a missing one would give 204, so these 404s come from the name itself.
  // view and edit are also words for roles.
  for (std::string bad : {"ann.png", "view", "edit", ".ann", "a b", "a@b"}) {
    Recorder w = avatar(bad);
    EXPECT_EQ(w.code, 404) << bad;
    EXPECT_EQ(w.body, "404 page not found\n") << bad;
  }
}

TEST_F(AccountsTest, AnAvatarLinkIsNotFollowed) {
  account("ann", std::string(64, 'a'));
  std::ofstream(dir.path() + "/secret.png", std::ios::binary) << kPNG;
  // The link leads to a real image, so following it would give a 200.
  std::filesystem::create_symlink(dir.path() + "/secret.png", avatarFile("ann"));
  EXPECT_EQ(avatar("ann").code, 204);
}

TEST_F(AccountsTest, NamesAreHeldWhileTheirAccountExists) {
  EXPECT_FALSE(nameHeld("ann"));
  account("ann", std::string(64, 'a'));
  EXPECT_TRUE(nameHeld("ann"));
  EXPECT_EQ(uniqueName("ann"), "ann2");
}

TEST_F(AccountsTest, DeletionIsRefusedInItsOrder) {
  account("ann", std::string(64, 'a'));
  account("bob", std::string(64, 'b'), false);
  place("ann", "notes");
  // The second and third requests also mistype the name, which shows the order: held places and a
  // missing address, bob's, are looked at before it. cy passes both and fails on the capital C.
  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")),
            std::make_pair(409, std::string("delete your 1 place first: an account goes once it holds none")));
  place("ann", "book");
  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "nope", "")),
            std::make_pair(409, std::string("delete your 2 places first: an account goes once it holds none")));
  EXPECT_EQ(refusalOf(askDeleteAccount("bob", "nope", "")), std::make_pair(404, std::string("no such path")));
  account("cy", std::string(64, 'c'));
  EXPECT_EQ(refusalOf(askDeleteAccount("cy", "Cy", "")), std::make_pair(400, std::string("type cy to delete it")));
  EXPECT_TRUE(sent.empty());
}

TEST_F(AccountsTest, TheFirstStepMailsACodeOnce) {
  account("ann", std::string(64, 'a'));
  // The 202 is carried by an Err although the step worked; a return without one means that the
  // account is gone.
  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")),
            std::make_pair(202, std::string("a code went to your email")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "ann@example.com");
  EXPECT_NE(sent[0].message.find("Subject: delete torvane.test/ann?"), std::string::npos) << sent[0].message;
  std::string code = mailedCode();
  ASSERT_EQ(code.size(), 8u);
  // Quoted-printable soft breaks undone.
  std::string text = std::regex_replace(sent[0].message, std::regex("=\r\n"), "");
  EXPECT_NE(text.find("someone asked to delete torvane.test/ann, the account this address signs in to.\r\n\r\n"
                      "the code: " +
                      code + "\r\n\r\nit works for 10 minutes. if it wasn't you, do nothing: the account stays.\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")),
            std::make_pair(202, std::string("a code went to your email")));
  EXPECT_EQ(sent.size(), 1u);

  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "ann", "00000000")), std::make_pair(403, std::string("not the code")));
  EXPECT_TRUE(accountExists("ann"));
}

TEST_F(AccountsTest, TooManyCodesOutIsPassedOn) {
  account("ann", std::string(64, 'a'));
  {
    // The codes are stamped with the present time, so none has run out when the limit is tested.
    // The lock ends with the block, as the call below works on the same codes.
    std::lock_guard<std::mutex> lock(pendingCodes().mu);
    for (int i = 0; i < 1000; i++)
      pendingCodes().byEmail["p" + std::to_string(i) + "@x.io"] = {"00000000", std::chrono::steady_clock::now(), 0};
  }
  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")),
            std::make_pair(503, std::string("too many codes out, try again soon")));
}

TEST_F(AccountsTest, TheRightCodeRemovesTheAccountEverywhere) {
  std::string token(64, 'a');
  account("ann", token);
  account("bob", std::string(64, 'b'));
  // Her name starts with ann's, so a deletion that matched by prefix would take her too.
  account("anna", std::string(64, 'c'));
  place("bob", "notes");
  ASSERT_FALSE(members(PlaceLoc{"bob", "notes"}, {{"ann", "ann edit"}, {"anna", "anna view"}}));
  ASSERT_FALSE(members(PlaceLoc{"bob", ""}, {{"ann", "ann view"}}));
  // An extra file beside the account's own, to see that the deletion takes it along as well.
  ASSERT_FALSE(writeAtomic(accountFile("ann") + ".keep", "x", 0600));
  std::ofstream(avatarFile("ann")) << kPNG;

  ASSERT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")).first, 202);
  ASSERT_FALSE(askDeleteAccount("ann", "ann", mailedCode()));

  EXPECT_FALSE(accountExists("ann"));
  EXPECT_FALSE(std::filesystem::exists(placeDir("ann", "")));
  EXPECT_FALSE(std::filesystem::exists(accountFile("ann") + ".email"));
  EXPECT_FALSE(std::filesystem::exists(accountFile("ann") + ".keep"));
  EXPECT_EQ(accountByToken(token), std::nullopt);
  EXPECT_EQ(accountByEmail("ann@example.com"), "");
  EXPECT_EQ(listed(PlaceLoc{"bob", "notes"}).count("ann"), 0u);
  EXPECT_EQ(listed(PlaceLoc{"bob", ""}).count("ann"), 0u);
  EXPECT_EQ(listed(PlaceLoc{}).count("ann"), 0u);
  // Others keep everything.
  EXPECT_EQ(role(PlaceLoc{"bob", "notes"}, "anna"), "view");
  EXPECT_TRUE(accountExists("anna"));
  EXPECT_EQ(accountByEmail("anna@example.com"), "anna");
  EXPECT_EQ(role(PlaceLoc{}, "bob"), "view");
  EXPECT_FALSE(nameHeld("ann"));
  EXPECT_EQ(uniqueName("ann"), "ann");
}

TEST_F(AccountsTest, ARightCodeWhileAPlaceIsHeldDeletesNothing) {
  account("ann", std::string(64, 'a'));
  ASSERT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")).first, 202);
  // Made after the code went out, so it is the second step that has to find it: a right code
  // doesn't skip the checks.
  place("ann", "notes");
  EXPECT_EQ(refusalOf(askDeleteAccount("ann", "ann", mailedCode())).first, 409);
  EXPECT_TRUE(accountExists("ann"));
  EXPECT_TRUE(std::filesystem::exists(placeDir("ann", "notes")));
}

TEST_F(AccountsTest, APlaceMadeWhileTheDeletionWaitsForTheLockKeepsTheAccount) {
  account("ann", std::string(64, 'a'));
  ASSERT_EQ(refusalOf(askDeleteAccount("ann", "ann", "")).first, 202);
  std::string code = mailedCode();
  Err result;
  std::thread asker;
  {
    // While this reservation is held, the asker can pass its first checks but not delete. It must
    // therefore count the places again once it gets the lock, or the one made below would be lost
    // with the account.
    auto held = tokenIndex().reserve("ann");
    asker = std::thread([&] { result = askDeleteAccount("ann", "ann", code); });
    // The right code is spent once the first checks pass; the asker then waits for the account.
    for (int i = 0; i < 2000; i++) {
      {
        // The wait has an end: 2000 turns of 5 ms, about 10 seconds. An entry no longer there
        // tells that the code was taken.
        std::lock_guard<std::mutex> codes(pendingCodes().mu);
        if (pendingCodes().byEmail.count("ann@example.com") == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Made before the reservation ends with the block, so it is there when the asker goes on.
    place("ann", "notes");
  }
  // result is written by the asker, so it may be read once the thread has ended.
  asker.join();
  EXPECT_EQ(refusalOf(result),
            std::make_pair(409, std::string("delete your 1 place first: an account goes once it holds none")));
  EXPECT_TRUE(accountExists("ann"));
  EXPECT_TRUE(std::filesystem::exists(placeDir("ann", "notes")));
}

}  // namespace
}  // namespace torvane
