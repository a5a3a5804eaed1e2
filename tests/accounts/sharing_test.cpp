/*
 * Checks who may change a place's people and domain lines, what then stands in the files, and who
 * is told by a chat. sharing and unsharing judge a single change and write nothing; letIn, share,
 * askIn and the whole-file writes also store lines and leave invitations or requests as chats in
 * account spaces; serveShare is the way in through HTTP. The tests compare a refusal as text, the
 * .people file as a whole and the chats of four accounts. Files and chats last through a test, so
 * later steps build on earlier ones.
 */
#include "accounts/sharing.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/telling.h"
#include "live/chat_files.h"
#include "live/chat_lists.h"
#include "places/indexes.h"
#include "places/lines.h"
#include "places/place_fixture.h"
#include "support/recorder.h"

namespace torvane {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::slurp;
using testing::spit;

// ann owns "notes", where carl edits; root owns the instance place.
class SharingTest : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    place("ann", "notes");
    share("ann", "notes", "carl edit");
    spit(lineFile(PlaceLoc{}, ".people"), "root own\n");
    for (std::string name : {"ann", "bob", "carl", "root"}) emailIndex().set(name + "@mail.example.org", name);
  }

  std::string people(const PlaceLoc& at) { return slurp(lineFile(at, ".people")); }
  void lines(const PlaceLoc& at, const std::string& text) { spit(lineFile(at, ".people"), text); }

  // Every chat of the account space as "author: name -> to".
  std::vector<std::string> chatsOf(const std::string& owner) {
    std::vector<std::string> out;
    std::string folder = chatsDir(owner, "");
    for (const auto& c : listChats(folder)) {
      std::string to;
      for (const auto& m : readChatMessages(folder, c.id))
        for (const auto& t : m.to) to += (to.empty() ? "" : " ") + t;
      out.push_back(c.author + ": " + c.name + " -> " + to);
    }
    return out;
  }
  size_t allChats() {
    size_t n = 0;
    for (std::string name : {"ann", "bob", "carl", "root"}) n += chatsOf(name).size();
    return n;
  }

  const PlaceLoc notes{"ann", "notes"}, space{"ann", ""}, instance{};
};

// Turns an outcome into one comparable string: empty for success, the code and words for a
// refusal, and a leading "error" for a failure that is no refusal, so that a broken write cannot
// pass for an expected refusal.
std::string said(const Err& err) {
  if (!err) return "";
  if (!err->refusal()) return "error " + err->text();
  return std::to_string(err->refusal()->code) + " " + err->refusal()->words;
}

TEST_F(SharingTest, SharingTable) {
  // root's edit on the whole account space reaches down to notes, which is why a line giving root
  // edit there counts as no change while own does.
  lines(space, "ann own\nroot edit\n");
  struct Case {
    std::string caller;
    PlaceLoc at;
    // The role may be empty: for an unlisted bob that means edit. Blanks around the name and role
    // are dropped and runs of them shrink to one, so "view  open   sesame" becomes "view open
    // sesame".
    std::string who, role;
    std::string want;  // "KEY REST", "" for no change, or "CODE words"
  } cases[] = {
      {"ann", notes, "bob", "", "bob edit"},
      {"ann", notes, " bob ", "  view ", "bob view"},
      {"ann", notes, "bob", "own", "bob own"},
      {"ann", notes, "bob", "see", "400 a role is view, edit or own"},
      {"ann", notes, "bob", "boss", "400 a role is view, edit or own"},
      {"ann", notes, "carl", "edit", ""},
      {"ann", notes, "carl", "view", "carl view"},
      // Words after a person's role are no ladder word: nothing in a named place, kept in an account space.
      {"ann", notes, "bob", "view  some   words", ""},
      {"ann", space, "bob", "view  some   words", "bob view some words"},
      {"ann", notes, "*", "edit", "* view"},
      {"ann", notes, "*", "view  open   sesame", "* view open sesame"},
      {"ann", space, "*", "view", "* view"},
      {"ann", space, "*", "view word", "400 a word opens one folder"},
      {"carl", notes, "*", "view", "404 no such path"},
      {"carl", notes, "bob", "own", "403 not yours"},
      {"carl", notes, "bob", "view", "bob view"},
      {"carl", notes, "ann", "view", "403 not yours"},
      {"ann", notes, "ann", "view", ""},
      {"ann", notes, "zed", "view", "404 no such name"},
      {"ann", notes, "Dee@Example.org", "view", "dee@example.org view"},
      {"ann", notes, "Bob@Mail.Example.org", "", "bob edit"},
      // root edits every place of ann's: a line giving no more than that changes nothing.
      {"ann", notes, "root", "edit", ""},
      {"ann", notes, "root", "own", "root own"},
      {"ann", space, "root", "view", "root view"},
      {"root", instance, "bob", "view", "bob view"},
      {"", notes, "bob", "view", "403 not yours"},
  };
  // Nothing is written between rows, so each is judged against the same starting lines. An editor
  // such as carl may hand out view but not own, cannot alter the owner's line, and gets a 404 for
  // the public line.
  for (const auto& c : cases) {
    auto got = sharing(c.caller, c.at, c.who, c.role);
    // An empty key is the answer for a change that would change nothing, as with carl, who has
    // edit already.
    std::string text = got ? (got->key.empty() ? "" : got->key + " " + got->rest) : said(got.error());
    EXPECT_EQ(text, c.want) << c.caller << " at " << c.at.owner << "/" << c.at.name << ": " << c.who << " " << c.role;
  }
  EXPECT_EQ(allChats(), 0u);  // checks alone tell nobody
}

TEST_F(SharingTest, UnsharingTable) {
  // bob owns the place too, yet he can no more remove ann's line than she can: the place lies
  // under her name.
  lines(notes, "ann own\nbob own\ncarl edit\n* view\ndee@x.org view\n");
  struct Case {
    std::string caller;
    PlaceLoc at;
    std::string who;
    std::string want;  // the key, or "CODE words"
  } cases[] = {
      {"ann", notes, "carl", "carl"},
      {"ann", notes, "*", "*"},
      {"ann", notes, "ann", "403 ann's line is their address, and stays"},
      {"bob", notes, "ANN", "403 ANN's line is their address, and stays"},
      {"carl", notes, "*", "404 no such path"},
      {"carl", notes, "bob", "403 not yours"},
      {"carl", notes, "Dee@X.org", "dee@x.org"},
      {"carl", notes, "nobody", "nobody"},
      {"bob", notes, "carl", "carl"},
      {"root", instance, "bob", "403 bob's line is their address, and stays"},
      {"root", instance, "gone@x.org", "gone@x.org"},
  };
  for (const auto& c : cases) {
    auto got = unsharing(c.caller, c.at, c.who);
    EXPECT_EQ(got ? *got : said(got.error()), c.want) << c.caller << ": " << c.who;
  }
  EXPECT_EQ(people(notes), "ann own\nbob own\ncarl edit\n* view\ndee@x.org view\n");  // checks write nothing
}

TEST_F(SharingTest, LetInInvitesExactlyTheNewlyListed) {
  for (bool emails : {true, false}) {
    SCOPED_TRACE(emails ? "e-mail invitations on" : "e-mail invitations off");
    std::string name = emails ? "on" : "off";
    place("ann", name);
    PlaceLoc at{"ann", name};
    lines(at, "ann own\ncarl view\nold@x.org view\n");
    // The second round runs in another place but meets the chats of the first, hence the counts
    // taken beforehand.
    size_t annHad = chatsOf("ann").size(), bobHad = chatsOf("bob").size();
    ASSERT_FALSE(letIn(at, "ann",
                       {{"bob", "edit"},
                        {"carl", "edit"},
                        {"old@x.org", "edit"},
                        {"new@x.org", "view"},
                        {"*", "view"},
                        {"gone@x.org", ""}},
                       emails));
    EXPECT_EQ(people(at), "ann own\n* view\nbob edit\ncarl edit\nnew@x.org view\nold@x.org edit\n");
    auto bobs = chatsOf("bob");
    ASSERT_EQ(bobs.size(), bobHad + 1);
    // The newest chat is listed first, so in the second round front is the one about off.
    EXPECT_EQ(bobs.front(), "ann: ann added you to " + name + " on torvane -> bob");
    EXPECT_TRUE(chatsOf("carl").empty());  // a role change of someone listed sends nothing
    // An address has no account space to hold a chat, so its invitation lies in the inviter's. The
    // emails flag governs these alone; bob, an account, is told in both rounds.
    auto anns = chatsOf("ann");
    if (emails) {
      ASSERT_EQ(anns.size(), annHad + 1);
      EXPECT_EQ(anns.front(), "ann: ann invited you to " + name + " on torvane -> new@x.org");
    } else {
      EXPECT_EQ(anns.size(), annHad);
    }
  }
}

TEST_F(SharingTest, LetInPassesTheOwnersRefusalAndTellsNobody) {
  // ANN is matched to ann whatever the case. Her refused line stops the whole call, so bob's view,
  // which carl could have given alone, is not stored either.
  auto err = letIn(notes, "carl", {{"ANN", "view"}, {"bob", "view"}}, true);
  EXPECT_EQ(said(err), "403 ann owns ann/notes@main, its address: their line stays");
  EXPECT_EQ(people(notes), "ann own\ncarl edit\n");
  EXPECT_EQ(allChats(), 0u);
}

TEST_F(SharingTest, InvitationsReadAsTheyAreMailed) {
  spit(nameFile("ann"), "Ann Lee\n");
  // Qualified with the namespace because the plain name is the fixture's helper, which takes the
  // line as one string and would hide this function.
  ASSERT_FALSE(torvane::share("ann", notes, "bob", "view"));
  ASSERT_FALSE(torvane::share("ann", notes, "Dee@Example.org", "edit"));
  ASSERT_FALSE(torvane::share("root", instance, "new@x.org", "view"));

  // Expects the account to hold exactly one chat with one message and returns it. With none there
  // it returns an empty message, so the comparisons fail instead of reading past the end.
  auto only = [](const std::string& owner) {
    std::string folder = chatsDir(owner, "");
    auto chats = listChats(folder);
    EXPECT_EQ(chats.size(), 1u) << owner;
    if (chats.empty()) return ChatMessage{};
    auto messages = readChatMessages(folder, chats[0].id);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(chats[0].state, "open");
    EXPECT_EQ(chats[0].created, messages.empty() ? -1 : messages[0].ts);
    return messages.empty() ? ChatMessage{} : messages[0];
  };
  ChatMessage toBob = only("bob");
  EXPECT_EQ(toBob.author, "ann");
  EXPECT_EQ(toBob.role, "user");
  EXPECT_EQ(toBob.to, std::vector<std::string>{"bob"});
  EXPECT_EQ(toBob.text, "Ann Lee added you to notes on torvane.\n\nhttps://localhost/ann/notes");
  // dee has no account, so ann's own space holds the letter, with a further line on how to sign in
  // that bob's lacks.
  ChatMessage toDee = only("ann");
  EXPECT_EQ(toDee.to, std::vector<std::string>{"dee@example.org"});
  EXPECT_EQ(toDee.text,
            "Ann Lee invited you to notes on torvane.\n\nhttps://localhost/ann/notes\n\n"
            "sign in with this email address.");
  ChatMessage toNew = only("root");
  EXPECT_EQ(toNew.text, "root invited you to torvane.\n\nhttps://localhost\n\nsign in with this email address.");

  // The chat list of the person shows the invitation.
  auto listed = placeChatList("bob", "", "bob");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Ann Lee added you to notes on torvane");
}

TEST_F(SharingTest, TellAddressesTheFurtherPeopleToo) {
  // The first name is both the account whose space holds the chat and the first recipient; the
  // listed people follow in the given order.
  auto [id, ts] = tell("bob", "carl", "a subject", "the text", {"x@y.org", "ann"});
  auto meta = readChatMeta(chatsDir("bob", ""), id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->author, "carl");
  EXPECT_EQ(meta->name, "a subject");
  EXPECT_EQ(meta->created, ts);
  auto messages = readChatMessages(chatsDir("bob", ""), id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].to, (std::vector<std::string>{"bob", "x@y.org", "ann"}));
  EXPECT_EQ(messages[0].ts, ts);
}

TEST_F(SharingTest, AWholeFileWithOneRefusedLineChangesNothing) {
  lines(notes, "ann own\ncarl edit\nold@x.org view\n");
  std::string before = people(notes);
  struct Case {
    std::string caller, body, want;
  } cases[] = {
      // Removals are judged first: the owner's missing line is the first refusal.
      {"ann", "carl edit\nbob view\nzed view\n", "403 ann's line is their address, and stays"},
      {"ann", "ann own\ncarl edit\nold@x.org view\nbob view\nzed view\n", "404 no such name"},
      {"ann", "ann own\ncarl edit\nold@x.org view\nbob see\nnew@x.org view\n", "400 a role is view, edit or own"},
      {"carl", "ann own\ncarl edit\nold@x.org view\nbob own\n", "403 not yours"},
      {"carl", "ann own\ncarl edit\nold@x.org view\n* view\nbob view\n", "404 no such path"},
      {"ann", "", "403 ann's line is their address, and stays"},
  };
  for (const auto& c : cases) {
    // The body is judged as a whole against the stored lines: in the second row bob's line would
    // pass, but the unknown zed keeps both from being written. Comparing with before after each
    // row shows that nothing was stored.
    EXPECT_EQ(said(repeople(c.caller, notes, c.body)), c.want) << c.caller << ": " << c.body;
    EXPECT_EQ(people(notes), before);
  }
  WholeLines whole(std::make_shared<DiskStore>(storeAt("ann", "notes", made[0], "ann")), "ann", notes);
  EXPECT_EQ(said(whole.remove(".people")), "403 ann's line is their address, and stays");
  EXPECT_EQ(people(notes), before);
  EXPECT_EQ(allChats(), 0u);
}

TEST_F(SharingTest, AWholeFileInvitesAccountsButNotAddresses) {
  lines(notes, "ann own\ncarl edit\nold@x.org view\n");
  WholeLines whole(std::make_shared<DiskStore>(storeAt("ann", "notes", made[0], "ann")), "ann", notes);
  StringBody body("ann own\ncarl   view\nBob view\nNew@X.org edit\n");
  ASSERT_FALSE(whole.put(".people", body));
  EXPECT_EQ(people(notes), "ann own\nbob view\ncarl view\nnew@x.org edit\n");
  EXPECT_EQ(chatsOf("bob"), std::vector<std::string>{"ann: ann added you to notes on torvane -> bob"});
  EXPECT_TRUE(chatsOf("ann").empty());
  EXPECT_TRUE(chatsOf("carl").empty());
  // The same file again changes nothing and tells nobody.
  StringBody again("ann own\nbob view\ncarl view\nnew@x.org edit\n");
  ASSERT_FALSE(whole.put(".people", again));
  EXPECT_EQ(allChats(), 1u);
}

TEST_F(SharingTest, AWholeDomainsFileGoesToTheDomainRulesOnlyWhenItChanges) {
  spit(lineFile(notes, ".domains"), "example.org\n");
  // The two texts differ in case alone, so this counts as no change and the domain rules are not
  // asked.
  EXPECT_FALSE(redomainsWhole("ann", notes, "Example.org\n"));
  // Without the service's public address no custom domain points here.
  EXPECT_EQ(said(redomainsWhole("ann", notes, "example.org\nother.org\n")), "409 point other.org at  first");
  EXPECT_EQ(slurp(lineFile(notes, ".domains")), "example.org\n");
}

TEST_F(SharingTest, AskingInTellsEachEditorOnce) {
  // The word after view keeps the place from being open to anyone, so asking sends a request
  // instead of adding a line.
  lines(notes, "ann own\ncarl edit\n* view secret\n");
  ASSERT_FALSE(askIn(notes, "bob"));
  std::string title = "bob asked to join notes on torvane";
  std::vector<std::string> told{"bob: " + title + " -> ann"};
  EXPECT_EQ(chatsOf("ann"), told);
  EXPECT_EQ(chatsOf("carl"), std::vector<std::string>{"bob: " + title + " -> carl"});
  auto chat = listChats(chatsDir("ann", ""))[0];
  auto text = readChatMessages(chatsDir("ann", ""), chat.id)[0].text;
  EXPECT_EQ(text, title + ".\n\nopen it to let them in:\nhttps://localhost/ann/notes");
  EXPECT_EQ(people(notes), "ann own\ncarl edit\n* view secret\n");  // nobody is listed

  // The requests to ann and carl are both still open, so asking again adds none and the total
  // stays at two.
  ASSERT_FALSE(askIn(notes, "bob"));
  EXPECT_EQ(allChats(), 2u);
  // One editor archiving it is not enough: the other's is still open.
  ASSERT_FALSE(mergeMeta(chatsDir("ann", ""), chat.id, nlohmann::json{{"state", "archived"}}));
  ASSERT_FALSE(askIn(notes, "bob"));
  EXPECT_EQ(allChats(), 2u);
  auto carls = listChats(chatsDir("carl", ""))[0];
  ASSERT_FALSE(mergeMeta(chatsDir("carl", ""), carls.id, nlohmann::json{{"state", "archived"}}));
  // With both archived nothing is pending any more, and a new request goes to each editor: two old
  // and two new make four.
  ASSERT_FALSE(askIn(notes, "bob"));
  EXPECT_EQ(allChats(), 4u);

  // An account space asks its owners.
  lines(PlaceLoc{"carl", ""}, "carl own\nann edit\n");
  ASSERT_FALSE(askIn(PlaceLoc{"carl", ""}, "bob"));
  // Made in the same instant as the chat archived before it, it may list on either side of it.
  auto carlsNow = chatsOf("carl");
  EXPECT_NE(std::find(carlsNow.begin(), carlsNow.end(), "bob: bob asked to join carl on torvane -> carl"),
            carlsNow.end());
  EXPECT_EQ(chatsOf("ann").size(), 2u);
}

TEST_F(SharingTest, AskingInAPlainlyPublicPlaceListsAtOnce) {
  lines(notes, "ann own\ncarl edit\n* view\n");
  // The bare "* view" lets anyone read already, so bob gets his line at once and no editor is
  // asked.
  ASSERT_FALSE(askIn(notes, "bob"));
  EXPECT_EQ(people(notes), "ann own\n* view\nbob view\ncarl edit\n");
  EXPECT_EQ(allChats(), 0u);
}

TEST_F(SharingTest, TheShareEndpoint) {
  // The rows run in order on the same file: bob is listed by the fifth, acts as a viewer in those
  // that follow, then removes himself, so that the last row finds him unlisted and counts as
  // asking to join.
  struct Case {
    std::string caller;
    PlaceLoc at;
    std::string method, rest, body;
    int code;
    std::string words;   // the answer's body without its newline; "" for none
    std::string people;  // notes' .people afterwards; "" when unchanged
  } cases[] = {
      {"ann", notes, "GET", ".people/bob", "", 404, "404 page not found", ""},
      {"ann", notes, "POST", ".people/bob", "view", 405, "method not allowed", ""},
      {"ann", notes, "PUT", ".people/", "view", 405, "method not allowed", ""},
      {"ann", notes, "PUT", ".people/bob", std::string(5000, 'v'), 400, "http: request body too large", ""},
      {"ann", notes, "PUT", ".people/bob", "view", 204, "", "ann own\nbob view\ncarl edit\n"},
      // A viewer neither shares nor asks.
      {"bob", notes, "PUT", ".people/bob", "edit", 404, "404 page not found", ""},
      {"carl", notes, "PUT", ".people/bob", "own", 403, "not yours", ""},
      {"carl", notes, "PUT", ".people/*", "view", 404, "no such path", ""},
      {"ann", notes, "DELETE", ".people/ann", "", 403, "ann's line is their address, and stays", ""},
      {"bob", notes, "DELETE", ".people/carl", "", 404, "404 page not found", ""},
      {"bob", notes, "DELETE", ".people/bob", "", 204, "", "ann own\ncarl edit\n"},
      {"carl", notes, "PUT", ".domains/example.org", "", 409, "point example.org at  first", ""},
      {"ann", space, "PUT", ".domains/example.org", "", 404, "404 page not found", ""},
      {"ann", space, "DELETE", ".domains/box@example.org", "", 204, "", ""},
      {"carl", notes, "PUT", ".domains/box@example.org", "", 404, "no such path", ""},
      {"bob", notes, "PUT", ".domains/example.org", "", 404, "404 page not found", ""},
      {"bob", notes, "PUT", ".people/bob", "", 204, "", ""},
  };
  for (const auto& c : cases) {
    // Read anew for each row, since an empty people column means as it was just before this
    // request, not as at the start.
    std::string before = people(notes);
    Recorder w;
    auto r = makeRequest(c.method, "/", c.body);
    // The place, the caller and the rest of the path are handed over directly, which is why the
    // request itself can name a bare "/".
    serveShare(w, r, c.at, c.caller, c.rest);
    std::string at = c.caller + " " + c.method + " " + c.rest;
    EXPECT_EQ(w.code, c.code) << at;
    EXPECT_EQ(w.body, c.words.empty() ? "" : c.words + "\n") << at;
    EXPECT_EQ(people(notes), c.people.empty() ? before : c.people) << at;
  }
  // The last request asked to join: both editors were told.
  EXPECT_EQ(chatsOf("carl"), std::vector<std::string>{"bob: bob asked to join notes on torvane -> carl"});
  EXPECT_EQ(chatsOf("ann"), std::vector<std::string>{"bob: bob asked to join notes on torvane -> ann"});
  EXPECT_EQ(chatsOf("bob"), std::vector<std::string>{"ann: ann added you to notes on torvane -> bob"});
}

}  // namespace
}  // namespace torvane
