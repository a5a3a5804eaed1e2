// Asking for a place's letters by mail: the form post and its one join letter, the limits, and the pages behind
// the join and leave links, whose GET only asks and whose POST acts.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/join_leave.h"
#include "accounts/kept.h"
#include "accounts/letters.h"
#include "accounts/paced.h"
#include "accounts/post_limit.h"
#include "accounts/smtp.h"
#include "accounts/tokens.h"
#include "fakes/scoped_env.h"
#include "live/chat_lists.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "support/recorder.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::Recorder;
using testing::slurp;
using testing::spit;
using namespace std::chrono_literals;

// One successful call of the mail sender. The message is the raw text with its headers, its body
// still quoted-printable.
struct Sent {
  std::string from, to, message;
};

// The text of a quoted-printable body, as a mail program shows it.
std::string unquoted(const std::string& qp) {
  std::string out;
  for (size_t i = 0; i < qp.size(); i++) {
    // Three cases follow an '=': a line end is a soft break and vanishes, two hex digits become
    // one byte ("=3D" gives "="), and an '=' too near the end for two digits is dropped.
    if (qp[i] != '=') {
      out += qp[i];
    } else if (qp.compare(i + 1, 2, "\r\n") == 0) {
      // With the loop's own i++ this steps over all three characters of the escape.
      i += 2;
    } else if (i + 2 < qp.size()) {
      out += char(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Drives the form post and the link pages by direct calls, with time, waiting and mail replaced:
// post() takes the time as an argument, the pacing records its waits instead of sleeping, and the
// sender collects letters in memory. The answer to a post returns before its letter is sure to
// have gone, so tests wait through lettersTo() or eventually() before they count.
class JoinLetters : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    // The links, the letters' From address and the check for the service's own addresses all
    // follow this domain.
    env.set("TORVANE_SERVICE_DOMAIN", "torvane.test");
    for (std::string name : {"ann", "bob", "carl", "root"}) emailIndex().set(name + "@mail.example.org", name);
    notes = place("ann", "notes");
    share("ann", "notes", "bob view");
    share("ann", "notes", "carl edit");
    share("ann", "notes", "dora@else.example view");
    // The limits outlive a single test. Left uncleared, posts from an earlier test with the same
    // client, address or place would count against this one, as all of them share t0.
    postLimiter().clear();
    joinLimits().byMail.clear();
    joinLimits().byPlace.clear();
    // The first function stands for the wait between tries, the second for the shared tick before
    // sending. With both replaced, four tries that would take over two minutes finish at once.
    joinPacing() = Pacing{[this](std::chrono::milliseconds ms) { waits.push_back(ms.count()); }, [] {}};
    setMailSender([this](const std::string& from, const std::string& to, const std::string& message) -> Err {
      std::lock_guard lock(mu);
      // Counted before the failure check, so tries includes the failed ones while sent holds only
      // letters that went through.
      tries++;
      if (failing) return Error("the mail host is away");
      sent.push_back({from, to, message});
      return std::nullopt;
    });
  }
  void TearDown() override {
    for (std::string name : {"ann", "bob", "carl", "root"}) emailIndex().erase(name + "@mail.example.org");
    // The test's sender and pacing both capture this fixture, so they are replaced before it is
    // destroyed.
    setMailSender(smtpSend);
    joinPacing() = Pacing{};
    PlaceFixture::TearDown();
  }

  // The form posted to the place's people page from a client address.
  Recorder post(const std::string& body, const std::string& ip = "10.0.0.1", Limiter::Clock::time_point now = t0,
                bool json = false, const std::string& name = "notes") {
    // The path keeps the id of "notes" even when another name is passed; the name given to
    // asksForLetters below decides which place is asked.
    Request r = testing::makeRequest("POST", "/~/" + notes + "/.people", body);
    // The client's address comes with a port, as from a real connection. Tests vary the address to
    // stay clear of the limit on posts per client.
    r.remoteAddr = ip + ":5000";
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    if (json) r.header.set("Accept", "application/json");
    auto form = parseForm(r.header.get("Content-Type"), body);
    EXPECT_TRUE(form.ok());
    Recorder w;
    // The limits are judged at the passed time and not at the real one, which lets a test move a
    // day ahead without waiting.
    asksForLetters(w, r, "ann", name, *form, now);
    return w;
  }
  std::vector<Sent> letters() {
    // The copy is made under the lock, so callers can read it while more letters arrive.
    std::lock_guard lock(mu);
    return sent;
  }
  // Waits for the letters to the address; afterwards a moment more, so that a letter that should not come would.
  size_t lettersTo(const std::string& to, size_t want) {
    auto count = [&] {
      size_t n = 0;
      for (const auto& s : letters()) n += s.to == to;
      return n;
    };
    // Gives up after five seconds and lets the caller's comparison fail. With want 0 it returns at
    // once, leaving only the pause below to catch an unwanted letter.
    testing::eventually([&] { return count() >= want; }, 5s);
    std::this_thread::sleep_for(150ms);
    return count();
  }
  std::string people() { return slurp(lineFile(PlaceLoc{"ann", "notes"}, ".people")); }
  Recorder page(const std::string& method, const std::string& kind, const std::string& token) {
    Request r = testing::makeRequest(method, "/api/" + kind + "/" + token);
    Recorder w;
    // The token is handed over directly, so these tests cover the answer itself and not the
    // routing of the path.
    answerLetterLink(w, r, kind, token);
    return w;
  }

  // One base time for the whole run; tests add hours or seconds to it to reach the edges of a
  // window. It has to be static because post() uses it as a default argument, which can't name a
  // non-static member.
  static inline const Limiter::Clock::time_point t0 = Limiter::Clock::now();
  testing::ScopedEnv env;
  std::string notes;
  std::mutex mu;
  std::vector<Sent> sent;  // guarded by mu
  int tries = 0;           // guarded by mu
  // The sender reads this during a post, so set it before the first one.
  bool failing = false;
  // Milliseconds passed to the pacing's wait, in order. It has no lock of its own: read it only
  // after seeing, under mu, a try that came later than the waits.
  std::vector<int64_t> waits;
};

TEST_F(JoinLetters, AFormPostMailsOneJoinLetterWithALinkThatRunsOutInAWeek) {
  std::time_t before = std::time(nullptr);
  Recorder w = post("email=%20Zed%40Far.Example%20&then=");
  EXPECT_EQ(w.code, 303);
  EXPECT_EQ(w.headers.get("Location"), "/~/" + notes + "/#sent");
  EXPECT_EQ(w.body, "");
  ASSERT_EQ(lettersTo("zed@far.example", 1), 1u);
  Sent s = letters()[0];
  EXPECT_EQ(s.from, "notes.ann@torvane.test");
  EXPECT_NE(s.message.find("From: \"ann\" <notes.ann@torvane.test>\r\n"), std::string::npos) << s.message;
  EXPECT_NE(s.message.find("To: zed@far.example\r\n"), std::string::npos) << s.message;
  EXPECT_NE(s.message.find("Subject: letters from notes?\r\n"), std::string::npos) << s.message;
  EXPECT_EQ(s.message.find("List-Unsubscribe"), std::string::npos) << s.message;
  EXPECT_EQ(s.message.find("text/html"), std::string::npos) << s.message;
  std::smatch m;
  // The cut keeps the blank line that ends the headers, which the pattern below starts with.
  // Decoding comes first because quoted-printable may break the long link across lines and writes
  // '=' as an escape.
  std::string text = unquoted(s.message.substr(s.message.find("\r\n\r\n")));
  ASSERT_TRUE(
      std::regex_search(text, m,
                        std::regex("\r\n\r\nto get letters from notes, press:\r\n\r\nhttps://torvane\\.test/api/"
                                   "join/([A-Za-z0-9_.~-]+)\r\n\r\nif you didn't ask, there's nothing to "
                                   "do: none will come\\.\r\n\r\n$")))
      << text;
  // Opens the token from the letter with the same signing code the link page relies on, so the
  // link is shown to be usable and not just well formed.
  auto fields = signedOf("join", m[1].str());
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 4u);
  EXPECT_EQ((std::vector<std::string>{(*fields)[0], (*fields)[1], (*fields)[2]}),
            (std::vector<std::string>{"ann", "notes", "zed@far.example"}));
  std::time_t expiry = std::stoll((*fields)[3]);
  // 604800 seconds are 7 days of 86400. The lower bound uses the time before the post and the
  // upper one the time now, so a second that passes in between does no harm.
  EXPECT_GE(expiry, before + 604800);
  EXPECT_LE(expiry, std::time(nullptr) + 604800);

  // The same address again within the day: the same answer, no second letter; a day later it may ask again.
  EXPECT_EQ(post("email=zed%40far.example", "10.0.0.2", t0 + 23h).code, 303);
  EXPECT_EQ(lettersTo("zed@far.example", 1), 1u);
  EXPECT_EQ(post("email=zed%40far.example", "10.0.0.3", t0 + 24h + 1s).code, 303);
  EXPECT_EQ(lettersTo("zed@far.example", 2), 2u);
  // Asked for JSON, the answer is 204 with nothing.
  Recorder j = post("email=amy%40far.example", "10.0.0.4", t0, true);
  EXPECT_EQ(j.code, 204);
  EXPECT_EQ(j.body, "");
  EXPECT_FALSE(j.headers.has("Location"));
  EXPECT_EQ(lettersTo("amy@far.example", 1), 1u);
}

// The answer is the same 303 whether or not a letter goes out, so the person posting can't learn
// from it who already views or edits the place.
TEST_F(JoinLetters, NoLetterButTheSameAnswerForTrapsOwnAddressesAndViewers) {
  struct Case {
    std::string body, why;
  } cases[] = {
      {"email=fay%40far.example&honey=x", "the trap field filled"},
      {"email=fay%40torvane.test", "an address of the service"},
      {"email=FAY%40TORVANE.TEST", "the same, in capitals"},
      {"email=not-an-address", "no address"},
      {"email=", "an empty address"},
      {"email=dora%40else.example", "an e-mail viewer"},
      {"email=bob%40mail.example.org", "the address of an account that views"},
      {"email=carl%40mail.example.org", "the address of an editor"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Recorder w = post(c.body, "10.0.1." + std::to_string(n++));
    EXPECT_EQ(w.code, 303) << c.why;
    EXPECT_EQ(w.headers.get("Location"), "/~/" + notes + "/#sent") << c.why;
  }
  // A stranger after them does get one; it is the only letter.
  post("email=gus%40far.example", "10.0.1.99");
  // Gus posts last, and waiting for that letter plus the extra moment gives any letter wrongly
  // sent for an earlier row time to show up in the count.
  ASSERT_EQ(lettersTo("gus@far.example", 1), 1u);
  ASSERT_EQ(letters().size(), 1u);
  // A trap or a viewer spent no token of the address limit: the address asks again and gets its letter.
  post("email=fay%40far.example", "10.0.1.98");
  EXPECT_EQ(lettersTo("fay@far.example", 1), 1u);
}

TEST_F(JoinLetters, ThePlaceGetsAThousandJoinLettersADayAndARefusedAddressStaysSpent) {
  auto ip = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  for (int i = 0; i < 1000; i++) post("email=p" + std::to_string(i) + "%40far.example", ip(i), t0);
  // All thousand have to be in before the next post, or the unchanged total checked below would
  // mean nothing.
  testing::eventually([&] { return letters().size() >= 1000; }, 20s);
  // The 1001st address gets none, though it never asked before.
  post("email=late%40far.example", ip(1000), t0 + 1s);
  EXPECT_EQ(lettersTo("late@far.example", 0), 0u);
  EXPECT_EQ(letters().size(), 1000u);
  // Once the first thousand leave the place's window, the place has room, but that address's ask was counted.
  post("email=late%40far.example", ip(1001), t0 + 24h + 500ms);
  // At this time the thousand asks made at t0 are 24 h and half a second old and no longer count,
  // while the late address's ask from t0 + 1s is half a second short of a day and still does. The
  // new address getting its letter shows that the place has room, so the late one is held back by
  // its own limit.
  post("email=new%40far.example", ip(1002), t0 + 24h + 500ms);
  EXPECT_EQ(lettersTo("new@far.example", 1), 1u);
  EXPECT_EQ(lettersTo("late@far.example", 0), 0u);
  // Another place has a limit of its own.
  place("ann", "talk");
  post("email=p1%40far.example", ip(1003), t0 + 48h, false, "talk");
  // Two in all: p1 was among the first thousand for "notes", and this one is for "talk".
  EXPECT_EQ(lettersTo("p1@far.example", 2), 2u);
}

TEST_F(JoinLetters, TheEleventhPostFromOneClientInTenMinutesIsRefused) {
  // Ten posts at t0 to t0 + 9s fill the client's window exactly.
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(post("email=h" + std::to_string(i) + "%40far.example", "10.0.0.1", t0 + std::chrono::seconds(i)).code,
              303)
        << i;
  Recorder w = post("email=late%40far.example", "10.0.0.1", t0 + 599s);
  EXPECT_EQ(w.code, 429);
  // The whole ten-minute window in seconds, not the time left: here the first post would stop
  // counting one second later.
  EXPECT_EQ(w.headers.get("Retry-After"), "600");
  EXPECT_EQ(w.body, "too many posts from here, try again later\n");
  EXPECT_EQ(lettersTo("late@far.example", 0), 0u);
  // Another client is not held up; and the refused post was not counted, so the first one's time frees a place.
  EXPECT_EQ(post("email=other%40far.example", "10.0.0.2", t0 + 599s).code, 303);
  // The first post is now exactly 600 seconds old and out of the window, leaving nine. Had the
  // refused post been counted there would still be ten, and this would be 429.
  EXPECT_EQ(post("email=late%40far.example", "10.0.0.1", t0 + 600s).code, 303);
  // The refused post spent nothing of the address's daily limit either, or no letter would come
  // now.
  EXPECT_EQ(lettersTo("late@far.example", 1), 1u);
  // The nine posts from t0 + 1s to t0 + 9s and the one just accepted make ten again.
  EXPECT_EQ(post("email=later%40far.example", "10.0.0.1", t0 + 600s).code, 429);
}

TEST_F(JoinLetters, AJoinLetterIsTriedFourTimesThenDropped) {
  failing = true;
  post("email=ida%40far.example");
  testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        return tries >= 4;
      },
      5s);
  // Time for a fifth try to show itself, should there be one.
  std::this_thread::sleep_for(150ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(tries, 4);
  // The waits grow with the square of the try, 10 s times 1, 4 and 9. There are three for four
  // tries, since nothing is waited for after the last. Reading them here is in order: each was
  // recorded before the fourth try took the lock.
  EXPECT_EQ(waits, (std::vector<int64_t>{10000, 40000, 90000}));
}

TEST(Paced, TriesUntilOneSucceedsWaitingLongerEachTime) {
  struct Case {
    int failures;
    bool ok;
    int tries;
    // The waits expected between tries, in milliseconds; always one fewer than the tries.
    std::vector<int64_t> waits;
  } cases[] = {
      {0, true, 1, {}},
      {1, true, 2, {10000}},
      {3, true, 4, {10000, 40000, 90000}},
      {9, false, 4, {10000, 40000, 90000}},
  };
  for (const auto& c : cases) {
    int tries = 0, ticks = 0;
    std::vector<int64_t> waits;
    Pacing pacing{[&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); }, [&] { ticks++; }};
    bool ok = paced(
        [&]() -> Err {
          tries++;
          // Fails the first c.failures tries. With 3 the fourth and last try succeeds; with 9 the
          // limit of four ends it first and paced() returns false.
          if (tries <= c.failures) return Error("no");
          return std::nullopt;
        },
        pacing);
    EXPECT_EQ(ok, c.ok) << c.failures;
    EXPECT_EQ(tries, c.tries) << c.failures;
    // Each try takes one tick, the first and the failed ones included, so retries are held to the
    // shared rate as well.
    EXPECT_EQ(ticks, c.tries) << c.failures;
    EXPECT_EQ(waits, c.waits) << c.failures;
  }
}

TEST(Paced, TheSharedTickLetsAboutTenTriesASecondThrough) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> many;
  // All eight start together, so only a tick shared between threads can space them out; one kept
  // per thread would let them all through at once.
  for (int i = 0; i < 8; i++) many.emplace_back(letterTick);
  for (auto& t : many) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  // At a tenth of a second apart, eight ticks have seven gaps, 7 × 100 ms. The upper bound is
  // loose to allow for a slow machine.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
}

TEST_F(JoinLetters, AJoinLinkAsksOnGetAndListsTheAskerOfAPublicPlaceOnPost) {
  // The "*" line makes the place public, and that decides what the POST does: the asker is listed
  // directly, without the editors being asked.
  share("ann", "notes", "* view");
  std::string token = joinToken("ann", "notes", "zed@far.example");
  std::string was = people();
  // Anything but POST shows the question and changes nothing. This matters for GET above all,
  // since mail programs and scanners may open a link before its reader does.
  for (std::string method : {"GET", "HEAD", "PUT"}) {
    Recorder w = page(method, "join", token);
    EXPECT_EQ(w.code, 200) << method;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
    // The form has no action, so the browser posts to the address it is on, and the token in the
    // path goes along with it.
    EXPECT_EQ(w.body, letterPage("<p style=\"margin:0 0 16px\">zed@far.example asked for letters from ann/notes.</p>"
                                 "<form method=\"post\"><button style=\"font:inherit;padding:8px 16px;border:1px "
                                 "solid #111111;border-radius:6px;background:#ffffff;color:#111111;cursor:pointer\">"
                                 "yes, send them</button></form>"))
        << method;
  }
  EXPECT_EQ(people(), was);
  Recorder w = page("POST", "join", token);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, letterPage("<p style=\"margin:0\">zed@far.example gets letters from ann/notes now.</p>"));
  EXPECT_EQ(role(PlaceLoc{"ann", "notes"}, "zed@far.example"), "view");
  // No chat in ann's space: nobody was asked for permission.
  EXPECT_TRUE(listChats(chatsDir("ann", "")).empty());
}

TEST_F(JoinLetters, AStrangerJoiningAPrivatePlaceAsksItsEditors) {
  std::string was = people();
  // Without a "*" line the place is private, so the same kind of link that lists an asker in a
  // public place only passes the question on here.
  Recorder w = page("POST", "join", joinToken("ann", "notes", "zed@far.example"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(people(), was);  // not listed
  // The owner counts as an editor although no line in ".people" was shared to her; each editor
  // gets a chat of their own, written in the asker's name.
  for (std::string editor : {"ann", "carl"}) {
    auto chats = listChats(chatsDir(editor, ""));
    ASSERT_EQ(chats.size(), 1u) << editor;
    EXPECT_EQ(chats[0].author, "zed@far.example");
    EXPECT_EQ(chats[0].name, "zed@far.example asked to join notes on torvane");
  }
  EXPECT_TRUE(listChats(chatsDir("bob", "")).empty());  // a viewer is not asked
}

TEST_F(JoinLetters, JoiningAsAViewerOnlyTakesTheStoppedMarkAway) {
  // Bob keeps his line and gains a mark, the state that joining has to undo.
  leave("ann", "notes", "bob");
  ASSERT_EQ(stoppedLetters("ann", "notes").count("bob"), 1u);
  std::string was = people();
  // The link was made for the account's address; the account is who joins.
  Recorder w = page("POST", "join", joinToken("ann", "notes", "bob@mail.example.org"));
  EXPECT_EQ(w.code, 200);
  // The page shows the address from the link, while the mark it removed was kept under the
  // account's name.
  EXPECT_EQ(w.body, letterPage("<p style=\"margin:0\">bob@mail.example.org gets letters from ann/notes now.</p>"));
  EXPECT_TRUE(stoppedLetters("ann", "notes").empty());
  // He was listed all along, so no second line is added for his address.
  EXPECT_EQ(people(), was);
  for (std::string editor : {"ann", "carl"}) EXPECT_TRUE(listChats(chatsDir(editor, "")).empty()) << editor;
}

TEST_F(JoinLetters, ALeaveLinkAsksOnGetAndStopsOnPost) {
  std::string link = leaveLink("ann", "notes", "bob");
  std::string prefix = "https://torvane.test/api/leave/";
  // Asserted, not just expected, because the token is cut off by the prefix's length next and
  // would be nonsense if the link began otherwise.
  ASSERT_EQ(link.rfind(prefix, 0), 0u);
  std::string token = link.substr(prefix.size());
  Recorder asked = page("GET", "leave", token);
  EXPECT_EQ(asked.code, 200);
  EXPECT_EQ(asked.body,
            letterPage("<p style=\"margin:0 0 16px\">bob@mail.example.org gets letters from ann/notes.</p>"
                       "<form method=\"post\"><button style=\"font:inherit;padding:8px 16px;border:1px solid "
                       "#111111;border-radius:6px;background:#ffffff;color:#111111;cursor:pointer\">stop these "
                       "letters</button></form>"));
  // Opening the link left no mark; only the POST below does.
  EXPECT_FALSE(std::filesystem::exists(stoppedFile("ann", "notes")));
  Recorder done = page("POST", "leave", token);
  EXPECT_EQ(done.code, 200);
  EXPECT_EQ(
      done.body,
      letterPage("<p style=\"margin:0\">bob@mail.example.org won\u2019t get letters from ann/notes anymore.</p>"));
  EXPECT_EQ(stoppedLetters("ann", "notes").count("bob"), 1u);
  // An e-mail viewer's leave link takes the line out.
  page("POST", "leave", leaveLink("ann", "notes", "dora@else.example").substr(prefix.size()));
  EXPECT_EQ(people().find("dora@else.example"), std::string::npos) << people();
}

TEST_F(JoinLetters, ForgedExpiredForeignOrStaleLinksHaveRunOut) {
  std::string runOut = letterPage("<p style=\"margin:0\">this link has run out.</p>");
  std::string good = signedToken("leave", {"ann", "notes", "bob"});
  std::string forged = good;
  // Changes the last character to one that surely differs, so the token keeps its length and shape
  // and only the signature check can turn it down.
  forged[forged.size() - 1] = forged.back() == 'A' ? 'B' : 'A';
  place("ann", "gone");
  std::string gone = signedToken("leave", {"ann", "gone", "bob"});
  // The link works while the place exists. The 404 it gets after the removal is therefore due to
  // the missing place and not to a malformed token.
  ASSERT_EQ(page("GET", "leave", gone).code, 200);
  std::filesystem::remove_all(placeDir("ann", "gone"));
  struct Case {
    std::string kind, token, why;
  } cases[] = {
      {"leave", forged, "a forged MAC"},
      {"leave", "nothing", "no token at all"},
      {"join", joinToken("ann", "notes", "zed@far.example", std::time(nullptr) - 604801), "a week and a second old"},
      {"join", good, "a leave token as a join link"},
      {"leave", joinToken("ann", "notes", "bob"), "a join token as a leave link"},
      {"leave", gone, "a place that is gone"},
      {"leave", signedToken("leave", {"ann", "", "bob"}), "an account space alone"},
  };
  std::string was = people();
  for (const auto& c : cases) {
    // POST is tried as well as GET, so a bad link is shown to be refused before it acts. The page
    // is the same in each case and doesn't say what was wrong.
    for (std::string method : {"GET", "POST"}) {
      Recorder w = page(method, c.kind, c.token);
      EXPECT_EQ(w.code, 404) << c.why << " " << method;
      EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8") << c.why;
      EXPECT_EQ(w.body, runOut) << c.why << " " << method;
    }
  }
  EXPECT_EQ(people(), was);
  EXPECT_FALSE(std::filesystem::exists(stoppedFile("ann", "notes")));
  // A join link a little less than a week old still holds; a leave token has no time to run out.
  EXPECT_EQ(page("GET", "join", joinToken("ann", "notes", "zed@far.example", std::time(nullptr) - 604700)).code, 200);
  EXPECT_EQ(page("GET", "leave", good).code, 200);
}

TEST_F(JoinLetters, PagesEscapeWhatTheyShowAndNameTheInstancePlaceByTheServiceDomain) {
  // Empty owner and name stand for the instance place. The address has an apostrophe, an ampersand
  // and capitals, so the page must both escape it and show it in lowercase.
  Recorder w = page("GET", "join", joinToken("", "", "O'Neil&Co@Far.example"));
  EXPECT_EQ(w.code, 200);
  EXPECT_NE(w.body.find("o&#39;neil&amp;co@far.example asked for letters from torvane.test."), std::string::npos)
      << w.body;
}

TEST(LetterPage, FramesTheBodyInALightNarrowColumn) {
  std::string page = letterPage("<p>hi</p>");
  // Searching backwards from position 0 can match only at the start, so this checks that the page
  // begins with the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // Looks for parts rather than the whole page, so the markup around them may change. The last
  // part also ties the body to its place, directly inside the column's div.
  for (std::string part : {"<meta charset=\"utf-8\">", "content=\"width=device-width", "content=\"light only\"",
                           "name=\"supported-color-schemes\" content=\"light\"", "margin:0;padding:0",
                           "role=\"presentation\"", "padding:32px 20px", "max-width:560px",
                           "system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, "
                           "sans-serif",
                           "font-size:16px", "line-height:1.5", "color:#111111\"><p>hi</p></div>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
}

TEST(PostedTo, TheBrowserGoesBackToThePageOrWhereThenPointsOnTheSameSite) {
  struct Case {
    // A usable then field wins and is resolved against the referring page, or the place's page if
    // there is none: "../thanks.html#x" from /~/id/sub/join.html gives /~/id/thanks.html#x.
    // Without it the referring page is used, its query kept and its fragment replaced by #sent. A
    // referer on another host or without a path, or a then that names a host or scheme or has a
    // backslash, leads to the place's page.
    std::string path, referer, then, want;
  } cases[] = {
      {"/~/id/.people", "", "", "/~/id/#sent"},
      {"/~/id/.people/", "", "", "/~/id/#sent"},
      {"/~/id/.people", "https://torvane.test/~/id/join.html?a=1#top", "",
       "https://torvane.test/~/id/join.html?a=1#sent"},
      {"/~/id/.people", "https://elsewhere.example/page.html", "", "/~/id/#sent"},
      {"/~/id/.people", "https://torvane.test", "", "/~/id/#sent"},
      {"/~/id/.people", "", "thanks.html", "/~/id/thanks.html"},
      {"/~/id/.people", "https://torvane.test/~/id/sub/join.html", "../thanks.html#x",
       "https://torvane.test/~/id/thanks.html#x"},
      {"/~/id/.people", "", "//evil.example/x", "/~/id/#sent"},
      {"/~/id/.people", "", "https://evil.example/x", "/~/id/#sent"},
      {"/~/id/.people", "", "javascript:alert(1)", "/~/id/#sent"},
      {"/~/id/.people", "", "a\\b.html", "/~/id/#sent"},
  };
  for (const auto& c : cases) {
    Request r = testing::makeRequest("POST", c.path);
    if (!c.referer.empty()) r.header.set("Referer", c.referer);
    PostedForm form;
    // Set only when the row has a value, so the other rows test a form without the field and not
    // one with an empty field.
    if (!c.then.empty()) form.values["then"] = {c.then};
    // The second argument is the part taken off the end of the path to get back to the place; a
    // slash after it makes no difference, as the second row shows.
    EXPECT_EQ(postedTo(r, ".people", form), c.want) << c.path << " " << c.referer << " " << c.then;
  }
}

}  // namespace
}  // namespace torvane
