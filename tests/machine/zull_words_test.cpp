// The command line's word helpers: service links and place paths, outside sites, what a word points at, places by
// name, the arrival text, and the voice's rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/answers.h"
#include "base/http/server.h"
#include "base/text/strings.h"
#include "cloud/tables.h"
#include "fakes/scoped_env.h"
#include "machine/zull_find.h"
#include "machine/zull_voice.h"
#include "machine/zull_words.h"
#include "protocol/mounts.h"
#include "support/background_server.h"

namespace torvane {
namespace {

// Runs the helpers over tables of words and wanted results, and those that ask a place against
// small servers started in this process. The shared fixture sets the service's domain in the
// environment before each test, which decides whether a link is the service's own or an outside
// one. Two fixtures build on it: one serves a single place with a few chats and records each
// request, the other serves listings and finds for many accounts, so that limits and order can be
// checked.
class ZullWords : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TORVANE_SERVICE_DOMAIN", "torvane.test"); }
  testing::ScopedEnv env;
};

// The scheme may be left out, a closing .git is dropped, and an account alone gains a slash. A
// first part such as .chats names no account, so it goes under "@/". The host must match whole:
// torvane.testing only begins like the domain and comes back unchanged, as do other words.
TEST_F(ZullWords, FromLinkMakesServiceLinksPlacePaths) {
  for (const auto& [word, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://torvane.test/ann/site", "@ann/site"},
           {"http://torvane.test/ann/site.git", "@ann/site"},
           {"torvane.test/ann/site/notes.md", "@ann/site/notes.md"},
           {"torvane.test/ann", "@ann/"},
           {"https://torvane.test/.chats/x", "@/.chats/x"},
           {"https://example.org/ann/site", "https://example.org/ann/site"},
           {"torvane.testing/ann", "torvane.testing/ann"},
           {"notes.md", "notes.md"},
           {"@ann/site", "@ann/site"},
           {"", ""}})
    EXPECT_EQ(fromLink(word), want) << word;
}

// Only words beginning with @ are rewritten, and the empty word counts as the root. The link
// carries no scheme, and fromLink accepts it in that form: @ann/site becomes torvane.test/ann/site
// and back.
TEST_F(ZullWords, AsLinkWritesPlacePathsOnTheServicesDomain) {
  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "torvane.test/"},
                                                        {"@", "torvane.test/"},
                                                        {"@/", "torvane.test/"},
                                                        {"@ann/site", "torvane.test/ann/site"},
                                                        {"@ann/site/a.md", "torvane.test/ann/site/a.md"},
                                                        {"notes.md", "notes.md"},
                                                        {"https://example.org", "https://example.org"}})
    EXPECT_EQ(asLink(path), want) << path;
}

// The host decides, not the ending of the path: example.org/page.html is a site, while
// docs/notes.md has "docs" where a host would stand. The host is lowercased and the path keeps its
// case. https is added only where no scheme was given, and /a/../b is reduced to /b. A port or a
// leading @ rules a word out.
TEST_F(ZullWords, SiteAtTakesHostLikeWordsButNotFilesOrTheService) {
  ASSERT_FALSE(makeTables());
  for (const auto& [word, want] :
       std::vector<std::pair<std::string, std::string>>{{"example.org", "https://example.org"},
                                                        {"Example.ORG/Path", "https://example.org/Path"},
                                                        {"example.org/page.html", "https://example.org/page.html"},
                                                        {"sub-1.example.co.uk/a/b", "https://sub-1.example.co.uk/a/b"},
                                                        {"notes.md", ""},
                                                        {"docs/notes.md", ""},
                                                        {"v1.5", ""},
                                                        {"example.org:8080", ""},
                                                        {"torvane.test/ann/site", ""},
                                                        {"https://torvane.test/ann/site", ""},
                                                        {"http://example.org/a/../b", "http://example.org/b"},
                                                        {"@example.org", ""},
                                                        {"plain", ""}})
    EXPECT_EQ(siteAt(word), want) << word;
}

// A place at /~/place whose only file is notes.md.
class ZullPlaceServer : public ZullWords {
 protected:
  void SetUp() override {
    ZullWords::SetUp();
    // A failed assertion inside a helper returns only from that helper; this wrapper makes SetUp
    // stop as well, before a base is built from a port that was never filled in.
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(
        HttpServer::listen("127.0.0.1:0",
                           [this](ResponseWriter& w, Request& r) {
                             // Recorded before the path is looked at, so requests that end in a
                             // 404 are listed too.
                             asked.push_back(r.method + " " + r.path);
                             // The path is compared in its decoded form, so a name with a space is
                             // written here with the space.
                             if (r.path == "/~/place/notes.md" || r.path == "/~/place/my notes.md")
                               return writeJSON(w, nlohmann::json::object());
                             // Tells who is signed in, which is what a chat's members have to be
                             // compared with.
                             if (r.path == "/~/place/@/")
                               return writeJSON(w, nlohmann::json{{"me", {{"username", "ann"}}}, {"rows", {}}});
                             // Only this place has a list of chats; the same question about
                             // another place falls through to the 404.
                             if (r.path == "/~/place/@ann/site/.chats") return writeJSON(w, chats);
                             httpError(w, "404 page not found", 404);
                           }),
        server, port));
    // Built after the server has started, since only then is the port known. It ends without a
    // slash.
    base = "http://127.0.0.1:" + std::to_string(port) + "/~/place";
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::string base;
  std::vector<std::string> asked;
  // One row for each way a chat can be heard: by a single member, written Ann where the user is
  // ann; with no members named; by everyone; through a mailbox; and by two members.
  nlohmann::json chats = {{"rows",
                           {{{"id", "c-alone"}, {"state", "open"}, {"members", {"Ann"}}},
                            {{"id", "c-open"}, {"state", "open"}},
                            {{"id", "c-all"}, {"state", "open"}, {"everyone", true}},
                            {{"id", "c-mail"}, {"state", "open"}, {"mailbox", "box"}},
                            {{"id", "c-two"}, {"state", "open"}, {"members", {"ann", "bob"}}}}}};
};

// No error means that the words may be said. c-alone passes because Ann and ann count as the same
// person, and c-open because it names nobody else. Everyone, a mailbox or a second member each
// bring the refusal, and an id not in the list has a message of its own.
TEST_F(ZullPlaceServer, OnlyChatsTheUserAloneHearsTakeTheVoicesWords) {
  const std::string others =
      "not said: others hear that chat. `zull write CHAT \"\u2026\"` puts the words in its field, and on their yes "
      "`zull lift` says them";
  for (const auto& [chat, want] :
       std::vector<std::pair<std::string, std::string>>{{"c-alone", ""},
                                                        {"c-open", ""},
                                                        {"c-all", others},
                                                        {"c-mail", others},
                                                        {"c-two", others},
                                                        {"c-none", "no such chat: `zull say` alone begins one"}}) {
    // An absent error is turned into the empty text, so permission and refusal fit in one table.
    Err err = onlyClaudeHears(base, "@ann/site/", chat);
    EXPECT_EQ(err ? err->text() : "", want) << chat;
  }
  // The list for @bob/x answers 404. Not knowing who hears a chat counts as a refusal, even for an
  // id that is allowed elsewhere.
  EXPECT_TRUE(onlyClaudeHears(base, "@bob/x/", "c-alone")) << "chats that cannot be read take nothing";
}

// Links count as pointing at something without being fetched, and "." and "./@" as pointing at
// nothing. The rest are asked for with HEAD, and a leading slash makes no difference.
TEST_F(ZullPlaceServer, PointsAtAsksThePlaceOnlyForPlainWords) {
  for (const auto& [word, want] : std::vector<std::pair<std::string, bool>>{{"notes.md", true},
                                                                            {"/notes.md", true},
                                                                            {"my notes.md", true},
                                                                            {"gone.md", false},
                                                                            {"https://example.org/x", true},
                                                                            {"torvane.test/ann/site", true},
                                                                            {"./@", false},
                                                                            {".", false}})
    EXPECT_EQ(pointsAt(base, word), want) << word;
  // Eight words but four requests: this is what proves that links and dot words were settled
  // without asking. A change that probes them would still pass the table above and fail here.
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD /~/place/notes.md", "HEAD /~/place/notes.md",
                                             "HEAD /~/place/my notes.md", "HEAD /~/place/gone.md"}));
  EXPECT_FALSE(somethingAt("http://127.0.0.1:1/~/place", "notes.md")) << "no server: nothing there";
}

// Ann's listing names her places and 40 accounts, each with one place; every place's find knows "soup".
class ZullListings : public ZullWords {
 protected:
  void SetUp() override {
    ZullWords::SetUp();
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(
        HttpServer::listen("127.0.0.1:0", [](ResponseWriter& w, Request& r) { answer(w, r); }), server, port));
    base = "http://127.0.0.1:" + std::to_string(port) + "/~/place";
  }
  // Static and without stored state, so requests handled at the same time cannot disturb each
  // other. What follows /~/place/ selects the answer; a path shorter than that prefix would make
  // substr throw.
  static void answer(ResponseWriter& w, Request& r) {
    const std::string at = "/~/place/";
    std::string rest = r.path.substr(at.size());
    if (rest.empty()) return writeJSON(w, nlohmann::json{{"key", "ann/site@main"}});
    if (rest == "@/") return writeJSON(w, nlohmann::json{{"me", {{"username", "ann"}}}});
    nlohmann::json rows = nlohmann::json::array();
    if (rest == "@ann/") {
      // Ann's two places come first, and the row with an empty key must be left out of what is
      // seen. The keys added below, acc0 to acc39, have no slash: they name accounts, whose places
      // take a further listing.
      rows = {{{"key", "ann/site"}}, {{"key", "ann/soup-kitchen"}}, {{"key", ""}}};
      for (int i = 0; i < 40; i++) rows.push_back({{"key", "acc" + std::to_string(i)}});
      return writeJSON(w, nlohmann::json{{"rows", rows}});
    }
    // Matches an account's listing only, where the first slash is also the last character: @acc7/
    // passes and @acc7/p/ does not. Cutting off the @ and the slash leaves acc7, so its one place
    // is acc7/p.
    if (rest.size() > 4 && rest.rfind("@acc", 0) == 0 && rest.back() == '/' && rest.find('/') == rest.size() - 1)
      return writeJSON(w, nlohmann::json{{"rows", {{{"key", rest.substr(1, rest.size() - 2) + "/p"}}}}});
    // Finds are answered for the place one stands in and for each account's p. Ann's soup-kitchen
    // gets a 404, so it can enter the results by its name alone.
    if (rest == ".zull/find" || (rest.rfind("@acc", 0) == 0 && rest.find("/p/.zull/find") != std::string::npos)) {
      std::string q = parseQuery(r.rawQuery)["q"][0];
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      // The slash after @acc1 matters: without it acc10 to acc19 would hold nothing either.
      if (q != "soup" || rest.rfind("@acc1/", 0) == 0) return (void)w.write("nothing holds " + q + "\n");
      // Each answer has one line with the word and one without, which lets the test see the two
      // kinds being sorted apart.
      return (void)w.write(rest == ".zull/find" ? "notes.md:1:soup of the day\nbread.md\n" : "x.md:1:soup\ny.md\n");
    }
    httpError(w, "404 page not found", 404);
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::string base;
};

TEST_F(ZullListings, PlacesSeenReadsTheFirst32Listings) {
  SeenPlaces seen = placesSeen(base);
  EXPECT_EQ(seen.user, "ann");
  // Two places of Ann's, the 40 accounts, and one place from each of the 31 accounts whose
  // listings were read. The accounts fill indexes 2 to 41, so acc0/p stands at 42 and acc30/p at
  // 72, the last.
  ASSERT_EQ(seen.places.size(), 2u + 40u + 31u);
  EXPECT_EQ(seen.places[0], "ann/site");
  EXPECT_EQ(seen.places[2], "acc0");
  EXPECT_EQ(seen.places[42], "acc0/p");
  EXPECT_EQ(seen.places.back(), "acc30/p") << "Ann's own listing and 31 more";
  // With nothing listening the result is an empty user, not an error.
  EXPECT_EQ(placesSeen("http://127.0.0.1:1/~/place").user, "") << "no listings, nobody";
}

TEST_F(ZullListings, FindEverywhereTellsLinesHoldingTheWordsFirstAndAtMost60) {
  std::string found = findEverywhere(base, "soup");
  std::vector<std::string> lines;
  for (auto l : splitOn(found, '\n')) lines.emplace_back(l);
  // The text ends in a newline, so splitting leaves one empty piece, which is dropped before
  // counting.
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // The word is in 32 lines: one from the place itself, one place name, and 30 from acc0 to acc30
  // without acc1. That leaves room for 28 others: bread.md and 27 of the y.md lines.
  ASSERT_EQ(lines.size(), 60u) << found;
  EXPECT_EQ(lines[0], "notes.md:1:soup of the day") << "the place one stands in first, as it answers";
  EXPECT_EQ(lines[1], "torvane.test/ann/soup-kitchen/") << "then the places by that name";
  EXPECT_EQ(lines[2], "torvane.test/acc0/p/x.md:1:soup");
  EXPECT_EQ(lines[3], "torvane.test/acc2/p/x.md:1:soup") << "a place holding nothing adds no line";
  // With acc1 silent, account N from 2 on stands at index N + 1, so acc30 ends the lines holding
  // the word.
  EXPECT_EQ(lines[31], "torvane.test/acc30/p/x.md:1:soup");
  EXPECT_EQ(lines[32], "bread.md") << "lines without the words come after, in their order";
  EXPECT_EQ(lines[33], "torvane.test/acc0/p/y.md");
  // The separate "nothing holds" answers are not passed on as lines; a single sentence stands for
  // them all.
  EXPECT_EQ(findEverywhere(base, "zebra"), "nothing you may see holds zebra\n");
}

TEST(NamedIn, FindsPlacesByTheirFoldedNamesTheUsersOwnFirst) {
  // Holds a capital, a hyphen, an account without a place, and ann/Site twice, which must be
  // offered once.
  std::vector<std::string> seen{"ann/Site", "ann/notes", "bob/site", "bob", "cy/site", "cy/my-site", "ann/Site"};
  struct Case {
    std::string word;
    bool exact;
    std::vector<std::string> want;
  };
  // Folding drops case, hyphens and a closing slash, so mysite finds cy/my-site. For an exact word
  // the user's own place wins alone, even though bob and cy have a site too; otherwise a name that
  // merely contains the word also counts, hence cy/my-site. "--" folds to nothing and must match
  // nothing, not everything.
  for (const auto& c : std::vector<Case>{{"site", true, {"ann/Site"}},
                                         {"SITE/", true, {"ann/Site"}},
                                         {"site", false, {"ann/Site", "bob/site", "cy/site", "cy/my-site"}},
                                         {"mysite", true, {"cy/my-site"}},
                                         {"bob", true, {"bob"}},
                                         {"nothing", true, {}},
                                         {"--", true, {}}})
    EXPECT_EQ(namedIn("ann", seen, c.word, c.exact), c.want) << c.word << " " << c.exact;
  // Without a user the result is empty, even though bob/site would match.
  EXPECT_EQ(namedIn("", seen, "site", true), std::vector<std::string>{}) << "nobody signed in";
  EXPECT_EQ(namedIn("dee", {"bob/site", "cy/site"}, "site", true), (std::vector<std::string>{"bob/site", "cy/site"}))
      << "two of others are both offered";
}

TEST_F(ZullWords, OrPlacesOffersEachAsAGo) {
  // The text begins with its own "; ", so it can be added to the end of a message, and an empty
  // list adds nothing.
  EXPECT_EQ(orPlaces({}), "");
  EXPECT_EQ(orPlaces({"bob/site", "cy/site"}),
            "; places by that name: `zull go torvane.test/bob/site`, `zull go torvane.test/cy/site`");
}

TEST_F(ZullWords, ArrivalTellsWhereOneIsAndWhatWaits) {
  HereRow you;
  you.who = "ann";
  you.here.at = "@ann/site/a.md";
  Point picked;
  picked.at = "@ann/site/a.md/p[1]";
  // Runs of spaces and the newline become one space and the quotes are escaped, which keeps the
  // quote on one line.
  picked.quote = "a   \"quoted\"\nline";
  you.here.sel = {picked};
  HereRow again = you;  // the same where and who is told once

  Contents<Row> place;
  place.self.key = "ann/site";
  place.self.owner = "ann";
  place.self.name = "site";
  place.self.branch = "draft";
  place.self.shared = {"bob"};
  // An agent is told by its agent name and not by the person it works for, so this row reads
  // claude and not ann. The row after it names nobody and reads "someone".
  HereRow agent;
  agent.who = "ann";
  agent.here.agent = "claude";
  agent.here.at = "notes.md";
  HereRow someone;
  place.self.here = {agent, someone};
  Row folder;
  folder.name = "pics";
  folder.dir = true;
  Row file;
  file.name = "a.md";
  place.rows = {folder, file};

  ChatMeta working;
  working.id = "c1";
  working.place = "ann/site";
  working.name = "the build";
  // Somebody at work in a chat puts it under "works". This chat is passed in both lists below and
  // must be told once.
  working.work = {agent};
  ChatMeta waiting;
  waiting.id = "c2";
  // Its place is the account, so its link is ann/.chats/c2 and not under the place one is at.
  waiting.place = "ann";
  waiting.name = "a question";
  waiting.yours = true;
  // Names no place of its own, so its link is built from the place being told about.
  ChatMeta open;
  open.id = "c3";
  open.state = "open";
  open.name = "talk";
  ChatMeta later = open;
  later.id = "c4";
  // Later than the 1000 passed as the present below, so c4 is missing from the text.
  later.when = 2000;
  ChatMeta drafted = open;
  drafted.id = "c5";
  ChatMessage draft;
  draft.text = "half a thought";
  // A draft changes both the label and the words: c5 is told as "draft" with the draft's text,
  // where c3 has "chat" and its name.
  drafted.draft = draft;

  // The first list gives what waits or works anywhere, the second the chats of this place. The
  // waiting chat comes before the working one.
  std::string text = arrival({you, again}, {waiting, working}, {working, open, later, drafted}, place, 1000, "");
  EXPECT_EQ(text,
            "you      torvane.test/ann/site/a.md  as ann\n"
            "picked   torvane.test/ann/site/a.md/p[1] \"a \\\"quoted\\\" line\"\n"
            "         torvane.test/ann/site on draft\n"
            "shared   torvane.test/bob\n"
            "here     claude at notes.md\n"
            "here     someone\n"
            "waits    torvane.test/ann/.chats/c2  \"a question\"\n"
            "works    torvane.test/ann/site/.chats/c1  \"the build\"\n"
            "chat     torvane.test/ann/site/.chats/c3  \"talk\"\n"
            "draft    torvane.test/ann/site/.chats/c5  \"half a thought\"\n"
            "\n"
            "pics/  a.md\n");

  // With no key there is no link, so the path on disk is told, its home part written as ~. The
  // three newlines end that line, the blank line, and the empty row of names.
  Contents<Row> loose;
  loose.self.disk = "/home/ann/work/x";
  EXPECT_EQ(arrival({}, {}, {}, loose, 0, "/home/ann"), "         ~/work/x\n\n\n") << "a folder of no account";
}

TEST(ToClaude, AddressesTheAgentAloneAndSilencesOtherMentions) {
  // A word joiner, invisible when shown: put between @ and a name, it keeps the text from reading
  // as a mention.
  const std::string wj = "\u2060";
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"ask @bob", "@claude ask @" + wj + "bob"},
           {"fix the title", "@claude fix the title"},
           {"@claude fix it", "@claude @claude fix it"},
           {"mail a@b.org and @Claude", "@claude mail a@b.org and @Claude"},
           {"@everyone look", "@claude @" + wj + "everyone look"}})
    EXPECT_EQ(toClaude(text), want) << text;
}

TEST(VoiceMay, GoesReadsAndSaysButChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    int refused;  // 0 allowed, else the status
  };
  // The first word decides, in either case, and a lone path or place counts as going there.
  // Further words can undo permission: lift passes alone and "lift now" does not. Shell signs give
  // 400 even after a command that is allowed, so "go a.md && put" is turned down as malformed and
  // not as forbidden.
  for (const auto& c : std::vector<Case>{{{}, 0},
                                         {{"notes.md"}, 0},
                                         {{"@ann/site"}, 0},
                                         {{"go", "notes.md"}, 0},
                                         {{"SAY", "hello"}, 0},
                                         {{"find", "soup"}, 0},
                                         {{"lift"}, 0},
                                         {{"lift", "now"}, 403},
                                         {{"go"}, 403},
                                         {{"put", "a.md", "x"}, 403},
                                         {{"delete", "a.md"}, 403},
                                         {{"move", "a.md", "b.md"}, 403},
                                         {{"word"}, 403},
                                         {{"go", "a.md", "&&", "put"}, 400},
                                         {{"notes.md", ">"}, 400}}) {
    Err err = voiceMay(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    if (c.refused == 0) {
      EXPECT_FALSE(err) << line;
    } else {
      ASSERT_TRUE(err) << line;
      // Checked before the code is read through it, as an error need not carry a refusal.
      ASSERT_TRUE(err->refusal()) << line;
      EXPECT_EQ(err->refusal()->code, c.refused) << line;
    }
  }
}

}  // namespace
}  // namespace torvane
