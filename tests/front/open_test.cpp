/*
 * Checks POST /open, which takes an address or link on the first line of its body and an optional
 * word after it, and answers with a signed base URL, a JSON description or a refusal. Most tests
 * send requests through open() and take the returned URL apart with baseOf(), which checks the
 * key's signature and lifetime. The rest cover the gate that slows down wrong words, with threads,
 * elapsed time and wordGatesInUse(). Places, domains and tokens are set up anew for each test of
 * the fixture.
 */
#include "front/open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/domains.h"
#include "accounts/tokens.h"
#include "fakes/scoped_env.h"
#include "front/root.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "places/place_repos.h"
#include "places/roles.h"
#include "support/files.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using Clock = std::chrono::steady_clock;

// ann's places: site (hers alone, with a branch dev), club (shared by the word "two words") and pub (open to
// all, served at site.example).
class OpenTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp(), so that the service domain holds while the places are made.
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    PlaceFixture::SetUp();
    siteID = place("ann", "site");
    commit("ann", "site");
    // A true value here means that the branch wasn't made. A fatal failure in SetUp() keeps the
    // test body from running, so no test goes on without dev.
    ASSERT_FALSE(addBranch("ann", "site@dev"));
    clubID = place("ann", "club");
    share("ann", "club", "* view two words");
    pubID = place("ann", "pub");
    share("ann", "pub", "* view");
    testing::spit(lineFile(PlaceLoc{"ann", "pub"}, ".domains"), "site.example\n");
    // Must follow the writing of the line file, or links to site.example may not lead to ann/pub
    // yet.
    domainsChanged();
    tokenIndex().set("token-ann", "ann");
    tokenIndex().set("token-bob", "bob");
  }
  void TearDown() override {
    // The token index is reached through a function and isn't part of the fixture, so its entries
    // have to be taken out by hand or they would stay for later tests.
    tokenIndex().erase("token-ann");
    tokenIndex().erase("token-bob");
    PlaceFixture::TearDown();
    // Comes after the base teardown, so that site.example isn't read in again from ann/pub.
    domainsChanged();
  }
  // POST /open through the root dispatch, with the extra headers as "Name: value" pairs.
  Recorder open(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Recorder w;
    auto r = makeRequest("POST", "/open", body);
    // Headers go in before the dispatch, which works out the caller from them.
    for (const auto& [k, v] : headers) r.header.set(k, v);
    handleRoot(w, r);
    return w;
  }

  testing::ScopedEnv env;
  std::string siteID, clubID, pubID;
};

// The holder and word proof of a base's key, and the id after it; "?" for a key that is no good one.
struct Base {
  // An empty who is a caller not signed in, and an empty proof means that no word was needed or
  // given. The id is "@" for the instance, "@ann" for a space, or a place's id, with "@dev" after
  // it for a branch.
  std::string who, proof, id;
};
// Splits "/key/id" at the second slash: in "/K/@ann" that slash is at 2, which leaves K as the key
// and @ann as the id. Everything after the slash is the id, and it is returned even when the key
// is bad, so that a failed check still shows what was opened.
Base baseOf(const std::string& url) {
  if (url.empty() || url[0] != '/') return {"?", "?", "?"};
  size_t slash = url.find('/', 1);
  if (slash == std::string::npos) return {"?", "?", "?"};
  auto fields = signedOf("key", url.substr(1, slash - 1));
  // A good key signs exactly three fields: the holder, the word proof and the end of its life in
  // Unix seconds.
  if (!fields || fields->size() != 3) return {"?", "?", url.substr(slash + 1)};
  long long until = std::stoll((*fields)[2]);
  long long now = time(nullptr);
  // A key lives 43200 seconds, which is twelve hours. Five seconds either way allow for the time
  // between signing and checking: a key signed at 1000 ends at 44200, and a check at 1003 accepts
  // 44198 to 44208.
  if (until < now + 43200 - 5 || until > now + 43200 + 5) return {"?", "?", url.substr(slash + 1)};
  return {(*fields)[0], (*fields)[1], url.substr(slash + 1)};
}

// A place the caller may not see answers just like one that isn't there. Only a place shared by a
// word admits that it exists, with 401, and it says the same for a missing word as for a wrong
// one.
TEST_F(OpenTest, AddressesOpenWhatTheCallerMaySee) {
  const std::string clubProof = wordProof("ann", "club");
  // Makes sure the expected proof isn't empty. Otherwise the cases with the right word would look
  // the same as those that need none.
  ASSERT_EQ(clubProof.size(), 16u);
  struct Case {
    std::string body, token;
    int code;
    std::string who, proof, id;  // of the base, for 200
    std::string words;           // the body of a refusal
  };
  // Runs of blanks, tabs and line breaks in the word count as one space, and those at its ends
  // don't count, so "two\nwords" opens the club too. The branch main adds nothing to the id, while
  // dev does. Ann opens her own club without the word, and her key then carries no proof.
  const std::vector<Case> cases = {
      {"", "", 200, "", "", "@", ""},
      {"", "token-ann", 200, "ann", "", "@", ""},
      {"ann", "", 200, "", "", "@ann", ""},
      {"ann\nsome word", "token-bob", 200, "bob", "", "@ann", ""},  // a word changes nothing for a space that is there
      {"nobody", "", 404, "", "", "", "no such address"},
      {"nobody\nsome word", "", 404, "", "", "", "no such address"},
      {"ann/site", "token-ann", 200, "ann", "", siteID, ""},
      {"ann/site@main", "token-ann", 200, "ann", "", siteID, ""},
      {"ann/site@dev", "token-ann", 200, "ann", "", siteID + "@dev", ""},
      {"ann/site@nope", "token-ann", 404, "", "", "", "no such address"},
      {"ann/site", "token-bob", 404, "", "", "", "no such address"},
      {"ann/site", "", 404, "", "", "", "no such address"},
      {"ann/site\ntwo words", "", 404, "", "", "", "no such address"},  // no word there
      {"ann/missing", "token-ann", 404, "", "", "", "no such address"},
      {"ann/pub", "", 200, "", "", pubID, ""},
      {"ann/club", "token-ann", 200, "ann", "", clubID, ""},
      {"ann/club", "", 401, "", "", "", "needs the word"},
      {"ann/club\ntwo words", "", 200, "", clubProof, clubID, ""},
      {"ann/club\ntwo words", "token-bob", 200, "bob", clubProof, clubID, ""},
      {"ann/club\n  two \t words  \n\n", "", 200, "", clubProof, clubID, ""},
      {"ann/club\ntwo\nwords", "", 200, "", clubProof, clubID, ""},
      {"ann/club\ntwo word", "", 401, "", "", "", "needs the word"},
      {"ann/club\ntwo wordsx", "", 401, "", "", "", "needs the word"},
      {"ann/club@main\ntwo words", "", 200, "", clubProof, clubID, ""},
      {"ann/../bob", "token-ann", 404, "", "", "", "no such address"},
      {"../ann", "", 404, "", "", "", "no such address"},
      {"/site", "token-ann", 404, "", "", "", "no such address"},
      {"ann/site/a.md", "token-ann", 404, "", "", "", "no such address"},
      {"ann/", "", 200, "", "", "@ann", ""},
  };
  for (const auto& c : cases) {
    std::string label = "[" + c.body + "] as " + c.token;
    std::vector<std::pair<std::string, std::string>> h;
    // The bare token is the whole header value here, with no scheme before it.
    if (!c.token.empty()) h.push_back({"Authorization", c.token});
    Recorder w = open(c.body, h);
    EXPECT_EQ(w.code, c.code) << label << ": " << w.body;
    if (c.code != 200) {
      EXPECT_EQ(w.body, c.words + "\n") << label;
      // A refusal holds no URL, so there is nothing for baseOf() to take apart.
      continue;
    }
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << label;
    Base b = baseOf(w.body);
    EXPECT_EQ(b.who, c.who) << label << ": " << w.body;
    EXPECT_EQ(b.proof, c.proof) << label;
    EXPECT_EQ(b.id, c.id) << label;
  }
}

// The private place ann/site tells the callers apart: ann gets 200, and a request that counts as
// nobody's gets 404. A cookie sent from another site is left out of account and not refused as
// such, hence 404 and no error of its own. A request without Sec-Fetch-Site still counts as from
// this site.
TEST_F(OpenTest, TheSessionCookieIsTheCallerOnlyFromThisSite) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
  };
  const std::vector<Case> cases = {
      {{{"Cookie", "zull=token-ann"}}, 200},
      {{{"Cookie", "zull=token-ann"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Cookie", "zull=token-ann"}, {"Sec-Fetch-Site", "cross-site"}}, 404},
      {{{"Cookie", "zull=token-nobody"}}, 404},
      {{{"Authorization", "Basic " + std::string("eDp0b2tlbi1hbm4=")}}, 200},  // x:token-ann
  };
  for (const auto& c : cases) {
    Recorder w = open("ann/site", c.headers);
    EXPECT_EQ(w.code, c.code) << c.headers.back().first << ": " << c.headers.back().second;
    if (c.code == 200) {
      EXPECT_EQ(baseOf(w.body).who, "ann");
    }
  }
}

TEST_F(OpenTest, LinksGiveAddressesAndOpenNothing) {
  struct Case {
    std::string line;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"https://torvane.test/ann/site/a.md", 200, "ann/site/a.md"},
      {"https://TORVANE.test:8443/ann/site/", 200, "ann/site"},
      {"https://torvane.test/", 200, ""},
      {"https://torvane.test/ann/site/a.md\nsome word", 200, "ann/site/a.md"},
      {"https://site.example/notes/a.md", 200, "ann/pub/notes/a.md"},
      {"https://Site.Example:443//notes//", 200, "ann/pub/notes"},
      {"https://site.example", 200, "ann/pub"},
      {"https://www.torvane.test/ann/site", 404, "not an address\n"},
      {"https://nobody.example/ann/site", 404, "not an address\n"},
      {"https:// bad host/", 404, "not an address\n"},
      {"file:///etc/passwd", 404, "not an address\n"},
  };
  for (const auto& c : cases) {
    Recorder w = open(c.line, {{"Authorization", "token-bob"}});
    EXPECT_EQ(w.code, c.code) << c.line;
    // An address comes without a line break at its end, while a refusal ends with one.
    EXPECT_EQ(w.body, c.body) << c.line;
  }
  // The same translation without a request around it. Text that is no link gives no value, not an
  // empty address, since the empty address stands for the root.
  auto only = addressOfURL("https://site.example/a/b");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(*only, "ann/pub/a/b");
  EXPECT_FALSE(addressOfURL("not a url").has_value());
}

// JSON is given when application/json is anywhere in the Accept list, not only when it comes
// first.
TEST_F(OpenTest, JSONTellsThePlaceItsMailAndTheCallersOwnSpace) {
  const std::vector<std::pair<std::string, std::string>> annJSON = {{"Authorization", "token-ann"},
                                                                    {"Accept", "text/html, application/json"}};
  Recorder site = open("ann/site", annJSON);
  ASSERT_EQ(site.code, 200) << site.body;
  EXPECT_EQ(site.headers.get("Content-Type"), "application/json");
  auto s = nlohmann::json::parse(site.body);
  // The key names the branch even though the request didn't, while the id below stays bare for
  // main.
  EXPECT_EQ(s["key"], "ann/site@main");
  EXPECT_EQ(s["owner"], "ann");
  EXPECT_EQ(s["name"], "site");
  EXPECT_EQ(s["id"], siteID);
  EXPECT_EQ(s["role"], "own");
  EXPECT_EQ(s["mail"], "site.ann@torvane.test");
  EXPECT_FALSE(s.contains("me"));    // a place's self has none
  EXPECT_FALSE(s.contains("here"));  // nobody is there
  ASSERT_TRUE(s["url"].is_string());
  Base b = baseOf(s["url"]);
  EXPECT_EQ(b.who, "ann");
  EXPECT_EQ(b.id, siteID);
  // The last key is the url.
  EXPECT_EQ(site.body.substr(site.body.rfind(",\"")), ",\"url\":\"" + std::string(s["url"]) + "\"}\n");

  // The instance and the caller's own space carry "me", whose place is the caller's space with the same key.
  for (std::string line : {"", "ann"}) {
    Recorder w = open(line, annJSON);
    ASSERT_EQ(w.code, 200) << line << ": " << w.body;
    auto j = nlohmann::json::parse(w.body);
    std::string url = j["url"];
    ASSERT_TRUE(j.contains("me")) << line << ": " << w.body;
    EXPECT_EQ(j["me"]["username"], "ann") << line;
    EXPECT_EQ(j["me"]["email"], "ann@mail.example.org") << line;
    // Keeps the leading slash and stops before the second one, so "/K/@" gives "/K" and the
    // expected place is "/K/@ann".
    std::string key = url.substr(0, url.find('/', 1));
    EXPECT_EQ(j["me"]["place"], key + "/@ann") << line;
    EXPECT_EQ(baseOf(url).id, line.empty() ? "@" : "@ann") << line;
  }
  Recorder space = open("ann", annJSON);
  EXPECT_EQ(nlohmann::json::parse(space.body)["mail"], "ann@torvane.test");

  // Nobody signed in: no "me"; another's space shows none of its owner's.
  Recorder anon = open("", {{"Accept", "application/json"}});
  ASSERT_EQ(anon.code, 200);
  EXPECT_FALSE(nlohmann::json::parse(anon.body).contains("me")) << anon.body;
  // Bob may open ann's space, but the reply must not pass her name and mail on to him as "me".
  Recorder bobAtAnn = open("ann", {{"Authorization", "token-bob"}, {"Accept", "application/json"}});
  ASSERT_EQ(bobAtAnn.code, 200);
  EXPECT_FALSE(nlohmann::json::parse(bobAtAnn.body).contains("me")) << bobAtAnn.body;

  // A word proven lifts no role of the caller's, but the place opens as seen.
  Recorder club = open("ann/club\ntwo words", {{"Authorization", "token-bob"}, {"Accept", "application/json"}});
  ASSERT_EQ(club.code, 200) << club.body;
  auto c = nlohmann::json::parse(club.body);
  EXPECT_EQ(c["id"], clubID);
  EXPECT_EQ(c["role"], "see");
  // What the word gave bob travels in the key as a proof, next to his name, and not as a higher
  // role.
  EXPECT_EQ(baseOf(c["url"]).proof, wordProof("ann", "club"));
}

TEST_F(OpenTest, ALongBodyIsCutNotRefused) {
  // The first line still decides although the body is far too long. Ann/pub needs no word, so what
  // is lost from the second line doesn't matter.
  Recorder w = open("ann/pub\n" + std::string(5000, 'x'));
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(baseOf(w.body).id, pubID);
  EXPECT_TRUE(w.closing);
  // The cut falls inside the word: a word that would match only whole never does.
  Recorder cut = open("ann/club\n" + std::string(4090, 'y') + " two words");
  // The right words stand at the very end, behind the filler. The 401 shows that the part that was
  // kept is still judged as a word and found wrong.
  EXPECT_EQ(cut.code, 401);
}

// Seconds each of the bodies took, sent at once from threads of their own.
std::vector<double> timedAtOnce(const std::vector<std::string>& bodies, std::vector<int>* codes) {
  // One start for all the threads, taken before the first is launched, so that a request's time
  // includes its wait behind another.
  auto start = Clock::now();
  std::vector<std::future<std::pair<double, int>>> runs;
  for (const auto& body : bodies)
    runs.push_back(std::async(std::launch::async, [=] {
      // Each thread has its own recorder and request, and its own copy of the body, so the runs
      // share nothing here but the start time. They call handleOpen() directly, as callers who
      // aren't signed in.
      Recorder w;
      auto r = makeRequest("POST", "/open", body);
      handleOpen(w, r);
      return std::pair{std::chrono::duration<double>(Clock::now() - start).count(), w.code};
    }));
  std::vector<double> took;
  for (auto& f : runs) {
    // Waits for the thread to finish, so no request is still running when the function returns.
    auto [s, code] = f.get();
    took.push_back(s);
    codes->push_back(code);
  }
  // Either thread may win the gate, so the times are sorted and the first is the quickest. The
  // codes stay in the order of the bodies.
  std::sort(took.begin(), took.end());
  return took;
}

// A wrong word holds its gate for about a second before the answer. Of two for the same line, one
// ends after about one second and the other, having waited its turn, after about two. The lower
// bounds prove the waiting, and the wide upper ones leave room for a slow machine.
TEST_F(OpenTest, WrongWordsForOneAddressGoOneASecond) {
  std::vector<int> codes;
  auto same = timedAtOnce({"ann/club\nwrong", "ann/club\nalso wrong"}, &codes);
  EXPECT_GE(same[0], 0.9);
  EXPECT_LT(same[0], 1.8);
  EXPECT_GE(same[1], 1.9);
  EXPECT_LT(same[1], 3.5);
  // Another address line has a gate of its own, even for the same place.
  auto apart = timedAtOnce({"ann/club\nwrong", "ann/club@main\nwrong"}, &codes);
  // Had these two shared a gate, the slower one would need about two seconds. Staying below 1.8
  // shows that they ran side by side.
  EXPECT_GE(apart[0], 0.9);
  EXPECT_LT(apart[1], 1.8);
  // Both calls added to the same vector, so this covers all four answers.
  for (int code : codes) EXPECT_EQ(code, 401);
  EXPECT_EQ(wordGatesInUse(), 0u);
}

TEST_F(OpenTest, RightAndEmptyWordsNeverWait) {
  // Runs beside the test and keeps the gate for ann/club taken. Should the assert below end the
  // test early, the future's destructor still waits for the thread, so the fixture isn't gone
  // while it is in use.
  auto held = std::async(std::launch::async, [this] { return open("ann/club\nwrong").code; });
  // Let the wrong word take the gate first.
  for (int i = 0; i < 200 && wordGatesInUse() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above naps at most 200 times 5 milliseconds. Without a gate in use, the quick answers
  // below would prove nothing.
  ASSERT_EQ(wordGatesInUse(), 1u);
  struct Case {
    std::string body;
    int code;
  };
  // A word of blanks alone counts as none given, so it is refused at once, without the wait of a
  // wrong one.
  for (const Case& c : std::vector<Case>{{"ann/club\ntwo words", 200}, {"ann/club", 401}, {"ann/club\n \n ", 401}}) {
    auto start = Clock::now();
    Recorder w = open(c.body);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(w.code, c.code) << c.body;
    // Half a second is well below what a wrong word costs, so a request that had queued behind the
    // held gate would fail here.
    EXPECT_LT(took, 0.5) << c.body;
  }
  // Collected before the count, since the gate is in use until that request is done.
  EXPECT_EQ(held.get(), 401);
  EXPECT_EQ(wordGatesInUse(), 0u);
}

TEST(WordGate, ItsMemoryGoesWithItsLastHolder) {
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 50; i++)
    runs.push_back(std::async(std::launch::async, [i] {
      // The number at the end makes every name different, so the fifty don't queue for one gate
      // but hold one each, for half a second.
      holdWordGate(std::string(4000, 'a') + std::to_string(i), std::chrono::milliseconds(500));
    }));
  for (int i = 0; i < 400 && wordGatesInUse() < 50; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // All fifty must be seen at the same moment, so the polling above has to finish before the first
  // half second runs out.
  EXPECT_EQ(wordGatesInUse(), 50u);
  // Waits for every holder to let go, so the count that follows can't catch one still inside.
  for (auto& r : runs) r.get();
  EXPECT_EQ(wordGatesInUse(), 0u);
}

}  // namespace
}  // namespace torvane
