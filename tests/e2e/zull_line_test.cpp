// The command line `zull` as a person or the agent runs it: a `zull` link to the built program, inside a place
// folder on the machine, speaking to `torvane window` on one port, which speaks to the service on another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "base/proc/child.h"
#include "e2e/window_fixture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::Answer;

// Each test gets its own cloud, window process and account folder, then drives them from two
// sides: child processes whose exit code and both output streams are compared, and HTTP requests
// sent as the app page. What one side writes is read back through the other or from the folder on
// disk, so a command's own word is not taken as proof. State builds up within a test: table rows
// and calls into one chat rely on those before them, so they can't be reordered freely.
struct Ran {
  int code = -1;
  std::string out, err;
};

class ZullLine : public testing::WindowServed {
 protected:
  // Bob's place is made, shared and committed before serveSiteAndMachine, because that call starts
  // the cloud. The window comes after it, as it needs the cloud's port and the machine's folders.
  void SetUp() override {
    ServedSite::SetUp();
    // Bob's place "pub", shared with Ann to view.
    AccountStore bob("bob", "bob");
    // Success is the result that tests false, so ASSERT_FALSE is right here.
    ASSERT_FALSE(bob.makePlace("pub", "7c3a9e5b-2d4f-4b8c-8e1a-3b5d7f9a1c2e"));
    made.push_back("7c3a9e5b-2d4f-4b8c-8e1a-3b5d7f9a1c2e");
    share("bob", "pub", "ann view");
    testing::spit(placeDir("bob", "pub") + "/menu.md", "soup and bread\n");
    testing::commitAll(placeDir("bob", "pub"), "menu");
    // An ASSERT inside a helper returns from that helper alone; ASSERT_NO_FATAL_FAILURE is what
    // stops SetUp as well.
    ASSERT_NO_FATAL_FAILURE(serveSiteAndMachine("5b2e8d4a-1c3f-4a6b-9d7e-2f4a6c8e0b1d",
                                       {{"notes.md", "soup of the day\nbread\n"}, {"docs/plan.md", "a plan\n"}}));
    ASSERT_NO_FATAL_FAILURE(startWindow());
    // A sign-in that doesn't work fails here at once, rather than as a 20 s wait below that runs
    // out.
    ASSERT_EQ(asThePage("GET", "/.me").status, 200);
    here = home + "/Torvane/ann/site";
    // Asking for the place brings it to the account folder.
    ASSERT_TRUE(testing::eventually(
        [&] {
          // Both halves are needed: a 200 says the place opened, and a.md on disk says its files
          // have come. The request is sent again on each try, so opening a place has to bear
          // repeating.
          return asThePage("POST", "/open", "", "ann/site").status == 200 && std::filesystem::exists(here + "/a.md");
        },
        std::chrono::seconds(20)));
    std::filesystem::create_directories(machine + "/bin");
    link = machine + "/bin/zull";
    // The name it is run under makes the program act as the command line; run by its own name it
    // needs "zull" as first argument.
    std::filesystem::create_symlink(testing::kBinary(), link);
  }

  // The command line run as `zull` with the arguments, in the folder.
  Ran zull(const std::vector<std::string>& args, const std::string& in = "", std::string folder = "",
           const std::map<std::string, std::string>& more = {}) {
    // The run gets the folder `here` unless another is given.
    ChildSpec job;
    job.program = link;
    job.args = args;
    job.dir = folder.empty() ? here : folder;
    // The environment is built from nothing, with PATH alone taken from the test's own. An
    // AI_AGENT, ZULL_AT or ZULL_HERE set where the tests run therefore can't change who the
    // command speaks for or which place it reads.
    std::map<std::string, std::string> env{
        {"HOME", home}, {"TORVANE_PORT", std::to_string(windowPort)}, {"PATH", getenv("PATH")}};
    // Applied last, so a test can replace a default: {"TORVANE_PORT", free} takes the place of the
    // window's port.
    for (const auto& [k, v] : more) env[k] = v;
    for (const auto& [k, v] : env) job.env.push_back(k + "=" + v);
    // Empty input is left unset, so a caller can't ask for a given but empty standard input.
    if (!in.empty()) job.input = in;
    job.limit = std::chrono::seconds(60);
    auto got = runChild(job);
    // With no result the code stays -1, which matches neither the 0 nor the 1 that the tests
    // expect.
    if (!got) return {};
    return {got->exitCode, got->out, got->err};
  }

  // The place's base as the machine server gives it to the folder.
  std::string placeBase() {
    Answer opened = asThePage("POST", "/open", "", here);
    EXPECT_EQ(opened.status, 200) << opened.body;
    std::string id = opened.body.substr(opened.body.rfind('/') + 1);
    return "http://127.0.0.1:" + std::to_string(windowPort) + "/~/" + id;
  }

  // `here` is the folder of ann's "site" on the machine, and `link` the path of the `zull` link
  // that runs start from.
  std::string here, link;
};

// What a run should give. In the table of the first test args and in are also what is run;
// elsewhere the run is already made and both stay empty, so a failure message there names no
// command.
struct Case {
  std::vector<std::string> args;
  std::string in;  // standard input
  int code;
  std::string out;  // what standard output holds (all of it when exact)
  std::string err;  // all of standard error
  bool exact = true;
};

// EXPECT throughout, so one wrong row doesn't hide the rows after it. Standard error is compared
// whole even when exact is false. An inexact case needs a non-empty out, since an empty string is
// found in any output.
void check(const Ran& r, const Case& c) {
  std::string line;
  for (const auto& a : c.args) line += a + " ";
  EXPECT_EQ(r.code, c.code) << line << r.err;
  if (c.exact) EXPECT_EQ(r.out, c.out) << line;
  else EXPECT_NE(r.out.find(c.out), std::string::npos) << line << r.out;
  EXPECT_EQ(r.err, c.err) << line;
}

// The rows run in order on one place. The bare listing comes first, before later rows add files;
// b.md is put, read, moved to docs/b.md, found missing at its old name, then deleted and found
// missing at the new one.
TEST_F(ZullLine, CommandsReadWriteGoAndFindInThePlace) {
  // Words after the file name are joined by one space with no newline added, so "two", "words"
  // reads back as "two words", while "-" keeps standard input as it came. Paths that climb out of
  // the place get the same "nothing at" as a missing file. Deleting "." is refused on standard
  // output with exit code 0, unlike the failures that exit 1.
  for (const auto& c : std::vector<Case>{
           {{}, "", 0, "         localhost/ann/site on main\n\ndocs/  a.md  notes.md\n", ""},
           {{"a.md"}, "", 0, "hello\n", ""},
           {{"/"}, "", 0, "\"name\":\"notes.md\"", "", false},
           {{"put", "b.md", "two", "words"}, "", 0, "\"name\":\"b.md\"", "", false},
           {{"b.md"}, "", 0, "two words", ""},
           {{"PUT", "c.md", "-"}, "from standard input\n", 0, "\"name\":\"c.md\"", "", false},
           {{"c.md"}, "", 0, "from standard input\n", ""},
           {{"put", "my notes.md", "spaced"}, "", 0, "\"name\":\"my notes.md\"", "", false},
           {{"my notes.md"}, "", 0, "spaced", ""},
           {{"move", "b.md", "docs/b.md"}, "", 0, "\"name\":\"b.md\"", "", false},
           {{"docs/b.md"}, "", 0, "two words", ""},
           {{"b.md"}, "", 1, "", "nothing at b.md\n"},
           {{"delete", "docs/b.md"}, "", 0, "", ""},
           {{"docs/b.md"}, "", 1, "", "nothing at docs/b.md\n"},
           {{"docs", "plan.md"}, "", 1, "", "zull has no docs: a path alone reads it, `zull plan.md`\n"},
           {{"../../etc/passwd"}, "", 1, "", "nothing at ../../etc/passwd\n"},
           {{"docs/../../x/a.md"}, "", 1, "", "nothing at docs/../../x/a.md\n"},
           {{"go", "notes.md"}, "", 0, "went to notes.md\n", ""},
           {{"Go", "example.org/menu"}, "", 0, "went to https://example.org/menu\n", ""},
           {{"go", "site"}, "", 0, "went to localhost/ann/site\n", ""},
           {{"go", "https://localhost/ann/site/a.md"}, "", 0, "went to localhost/ann/site/a.md\n", ""},
           {{"go", ".."}, "", 0, "went to ..\n", ""},
           {{"go", "nowhere"}, "", 1, "", "nothing at nowhere\n"},
           {{"go", "pub"}, "", 0, "went to localhost/bob/pub\n", ""},  // another's place, shared with ann
           // The place's own lines first, then the other places one may see.
           {{"find", "soup"}, "", 0, "notes.md:1:soup of the day\nlocalhost/bob/pub/menu.md:1:soup and bread\n", ""},
           {{"find", "pub"}, "", 0, "localhost/bob/pub/\n", ""},
           {{"find", "zebra"}, "", 0, "nothing you may see holds zebra\n", ""},
           {{"find"}, "", 1, "", "nothing at find\n"},
           {{"say"}, "", 1, "", "zull say ...\n"},
           {{"write", "notes.md"}, "", 1, "", "zull write CHAT \"the words\": the words can't be empty\n"},
           {{"write", "nochat", "the", "words"}, "", 1, "", "nothing at nochat\n"},
           {{"delete", "."}, "", 0, "only a person deletes ", "", false}})
    check(zull(c.args, c.in), c);
  // Read from disk, not through `zull`.
  EXPECT_EQ(testing::slurp(here + "/c.md"), "from standard input\n") << "the write reached the folder";
  EXPECT_EQ(testing::slurp(here + "/my notes.md"), "spaced");
}

TEST_F(ZullLine, AnAgentsWriteOverAFileThatChangedSinceItReadIsRefused) {
  // AI_AGENT marks a run as the agent's. The read and the refused write both carry it, while the
  // write between them doesn't, which makes that one somebody else's change.
  std::map<std::string, std::string> agent{{"AI_AGENT", "claude"}};
  check(zull({"notes.md"}, "", "", agent), {{}, "", 0, "soup of the day\nbread\n", ""});
  // This write goes through though its writer never read the file here: the check on stale reads
  // is shown for the agent's runs.
  check(zull({"put", "notes.md", "someone", "else"}), {{}, "", 0, "notes.md", "", false});
  Ran refused = zull({"put", "notes.md", "mine"}, "", "", agent);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "notes.md changed since you read it: read it again\n409 Conflict\n");
  // The refusal left the other writer's words in place.
  EXPECT_EQ(testing::slurp(here + "/notes.md"), "someone else");
}

TEST_F(ZullLine, WithoutItsMachineServerOrPlaceItSaysSo) {
  // Nothing is started on this port, so there is no machine server to reach.
  std::string free = std::to_string(testing::freePort());
  check(zull({"a.md"}, "", "", {{"TORVANE_PORT", free}}), {{}, "", 1, "", "zull isn't running\n"});
  // The same missing server gets other words for `look`, since that needs the app and not just a
  // server.
  check(zull({"look"}, "", "", {{"TORVANE_PORT", free}}),
        {{}, "", 1, "", "zull has a hand only where its app is running\n"});
  // A server that is not this machine's knows no folder.
  check(zull({"a.md"}, "", "", {{"TORVANE_PORT", std::to_string(port)}}), {{}, "", 1, "", "not a zull folder\n"});
  // A place named by ZULL_AT is read without asking for the folder's.
  std::string base = placeBase();
  // Run from the machine folder, which is no place, so "hello" can come from nowhere but the place
  // that ZULL_AT names.
  check(zull({"a.md"}, "", machine, {{"ZULL_AT", base}}), {{}, "", 0, "hello\n", ""});
  // The first argument "zull" makes the program the command line whatever its name.
  ChildSpec job;
  job.program = testing::kBinary();
  // The leading "zull" is taken off, and a.md is then the path to read.
  job.args = {"zull", "a.md"};
  job.dir = here;
  job.env = {"HOME=" + home, "TORVANE_PORT=" + std::to_string(windowPort)};
  auto got = runChild(job);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->exitCode, 0) << got->err;
  EXPECT_EQ(got->out, "hello\n");
}

TEST_F(ZullLine, SayWritesIntoAChatThatAnotherReaderSees) {
  // Cuts scheme, host and port off the base, leaving "/~/ID", because asThePage adds the port
  // itself.
  std::string path = placeBase().substr(("http://127.0.0.1:" + std::to_string(windowPort)).size());
  Ran first = zull({"say", "hello", "there"});
  ASSERT_EQ(first.code, 0) << first.err;
  std::string said = "said in localhost/ann/site@main/.chats/";
  // rfind with position 0 looks at the start alone, so this asks whether the output begins with
  // the text.
  ASSERT_EQ(first.out.rfind(said, 0), 0u) << first.out;
  // The chat's id is the 36 characters after the lead; the next check shows that a newline alone
  // follows it.
  std::string chat = first.out.substr(said.size(), 36);
  EXPECT_EQ(first.out, said + chat + "\n");

  // Another reader, the app page, lists the chat's messages through the chats mount.
  auto messages = [&] {
    std::vector<nlohmann::json> out;
    Answer listing = asThePage("GET", path + "/.chats/" + chat + "/", "Accept: application/json\r\n");
    auto j = nlohmann::json::parse(listing.body, nullptr, false);
    // A listing that fails counts as no messages, so a caller that polls simply tries again.
    if (listing.status != 200 || !j.is_object() || !j["rows"].is_array()) return out;
    for (const auto& row : j["rows"]) {
      std::string name = row.value("name", "");
      // The length test comes before substr: for a four-letter name size() - 5 would wrap round
      // and substr would throw.
      if (name == "chat.json" || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
      // Messages keep the listing's order, and the checks below pick them by index, oldest first.
      Answer m = asThePage("GET", path + "/.chats/" + chat + "/" + name, "Accept: application/json\r\n");
      out.push_back(nlohmann::json::parse(m.body, nullptr, false));
    }
    return out;
  };
  auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("text", ""), "hello there");
  EXPECT_EQ(got[0].value("role", ""), "user");
  EXPECT_EQ(got[0].value("author", ""), "ann") << "the machine signs it with its person";

  // Into the same chat by its id; then a new chat whose message points at a file.
  check(zull({"say", chat, "and", "more"}), {{}, "", 0, said + chat + "\n", ""});
  got = messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].value("text", ""), "and more");
  // Without ZULL_HERE, a line said into an existing chat is recorded as the assistant's, unlike
  // the one that opened the chat.
  EXPECT_EQ(got[1].value("role", ""), "assistant");

  // The first word names a file in the place, so it becomes the message's "at" and is left out of
  // the text. No chat is named, so a new one is made.
  Ran pointed = zull({"say", "notes.md", "look", "here"});
  ASSERT_EQ(pointed.code, 0) << pointed.err;
  std::string other = pointed.out.substr(said.size(), 36);
  EXPECT_NE(other, chat);
  Answer listing = asThePage("GET", path + "/.chats/" + other + "/", "Accept: application/json\r\n");
  ASSERT_EQ(listing.status, 200) << listing.body;
  std::string name;
  auto rows = nlohmann::json::parse(listing.body)["rows"];
  for (const auto& row : rows)
    if (row.value("name", "") != "chat.json") name = row.value("name", "");
  Answer read = asThePage("GET", path + "/.chats/" + other + "/" + name, "Accept: application/json\r\n");
  ASSERT_EQ(read.status, 200) << name << " " << read.body << listing.body;
  auto m = nlohmann::json::parse(read.body);
  EXPECT_EQ(m.value("text", ""), "look here");
  EXPECT_EQ(m.value("at", ""), "notes.md");

  // For the voice the words come as one argument, addressed to the agent alone.
  std::map<std::string, std::string> voice{{"ZULL_HERE", ""}};
  // With ZULL_HERE set, separate words are not joined: "two" is looked up as a name and the run
  // fails, adding no message. The count of 3 below holds because of that.
  check(zull({"say", chat, "two", "words"}, "", "", voice), {{}, "", 1, "", "nothing at two\n"});
  check(zull({"say", chat, "ask @bob"}, "", "", voice), {{}, "", 0, said + chat + "\n", ""});
  got = messages();
  ASSERT_EQ(got.size(), 3u);
  // The machine takes the leading address off into "to"; the other mention names nobody.
  EXPECT_EQ(got[2].value("text", ""), "ask @\u2060bob");
  EXPECT_EQ(got[2].value("to", nlohmann::json()), nlohmann::json({"claude"}));
  EXPECT_EQ(got[2].value("role", ""), "user");
  // Addressed to the agent, it wakes the agent, which is not on this machine and says so.
  ASSERT_TRUE(testing::eventually([&] { return messages().size() == 4; })) << nlohmann::json(messages()).dump();
  // Fetched again, since `got` still holds the three messages from before the agent's reply.
  got = messages();
  EXPECT_EQ(got[3].value("text", "").rfind("claude isn't on this computer", 0), 0u) << got[3].dump();
  EXPECT_EQ(got[3].value("agent", ""), "claude");

  // The agent's words, as its runner says them, are the agent's.
  check(zull({"say", chat, "done: the page is blue"}, "", "", {{"AI_AGENT", "claude"}}),
        {{}, "", 0, said + chat + "\n", ""});
  got = messages();
  // Three said so far, the agent's own reply, and this one.
  ASSERT_EQ(got.size(), 5u) << nlohmann::json(got).dump();
  EXPECT_EQ(got[4].value("text", ""), "done: the page is blue");
  EXPECT_EQ(got[4].value("role", ""), "assistant");
  EXPECT_EQ(got[4].value("agent", ""), "claude");
}

TEST_F(ZullLine, TheVoiceRunsTheCommandLineThroughTheMachine) {
  // `more` replaces the same-origin header instead of adding to it, so passing "" sends no
  // Sec-Fetch-Site at all. asThePage can't be used for this, as it puts that header on every
  // request.
  auto run = [&](const nlohmann::json& ask, const std::string& more = "Sec-Fetch-Site: same-origin\r\n") {
    return testing::fetch(windowPort, "POST", "/api/zull", "Cookie: zull=token-ann\r\n" + more, ask.dump());
  };
  Answer read = run({{"place", here}, {"args", {"a.md"}}});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(read.body, "hello\n");
  Answer missing = run({{"place", here}, {"args", {"gone.md"}}});
  EXPECT_EQ(missing.status, 200) << "the command's failure is its words";
  EXPECT_EQ(missing.body, "nothing at gone.md\n");

  // What the voice says goes to the agent, pointing where the person is.
  Answer said = run({{"place", here}, {"args", {"say", "make it blue"}}, {"at", "notes.md"}});
  ASSERT_EQ(said.status, 200);
  std::string start = "said in localhost/ann/site@main/.chats/";
  ASSERT_EQ(said.body.rfind(start, 0), 0u) << said.body;
  std::string chat = said.body.substr(start.size(), 36);
  std::string path = placeBase().substr(("http://127.0.0.1:" + std::to_string(windowPort)).size());
  Answer listing = asThePage("GET", path + "/.chats/" + chat + "/", "Accept: application/json\r\n");
  ASSERT_EQ(listing.status, 200) << listing.body;
  nlohmann::json message;
  auto rows = nlohmann::json::parse(listing.body)["rows"];
  // The listing's rows carry each message's JSON as a string in "text", so no second request is
  // needed. The first row that isn't chat.json and parses to something other than null is kept.
  for (const auto& row : rows)
    if (row.value("name", "") != "chat.json" && message.is_null())
      message = nlohmann::json::parse(row.value("text", "null"));
  ASSERT_TRUE(message.is_object()) << listing.body;
  EXPECT_EQ(message.value("text", ""), "make it blue");
  EXPECT_EQ(message.value("at", ""), "notes.md");
  EXPECT_EQ(message.value("role", ""), "user");
  EXPECT_EQ(message.value("to", nlohmann::json()), nlohmann::json({"claude"}));

  // A request to be turned down: the JSON sent, the headers beside the cookie, and the status and
  // whole body expected.
  struct Refused {
    nlohmann::json ask;
    std::string more;
    int status;
    std::string body;
  };
  // The rows differ in what is wrong: a command that changes things, a shell operator among the
  // words, an unknown place, no place, args as a string where a list is needed, and a request from
  // another site, which is refused even with ann's cookie.
  for (const auto& c : std::vector<Refused>{
           {{{"place", here}, {"args", {"put", "a.md", "x"}}},
            "",
            403,
            "nothing was done: the voice goes, reads and says, and has no hands. a change is claude's: go to where "
            "the thing is, then `zull say` alone says to claude what they asked\n"},
           {{{"place", here}, {"args", {"a.md", "&&", "x"}}},
            "",
            400,
            "one zull line at a time, with nothing around it\n"},
           {{{"place", "nobody/nothing"}, {"args", {"a.md"}}}, "", 404, "no place nobody/nothing\n"},
           {{{"args", {"a.md"}}}, "", 400, "bad request\n"},
           {{{"place", here}, {"args", "a.md"}}, "", 400, "bad request\n"},
           {{{"place", here}, {"args", {"a.md"}}}, "Sec-Fetch-Site: cross-site\r\n", 403, "not yours\n"}}) {
    Answer a = run(c.ask, c.more);
    EXPECT_EQ(a.status, c.status) << c.ask.dump();
    EXPECT_EQ(a.body, c.body) << c.ask.dump();
  }
  // The refused put of "x" changed nothing on disk.
  EXPECT_EQ(testing::slurp(here + "/a.md"), "hello\n");
}

}  // namespace
}  // namespace torvane
