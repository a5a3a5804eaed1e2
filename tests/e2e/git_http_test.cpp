// Real git clients clone, fetch and push a place over smart HTTP through the real program, with the account's
// token as the password in the URL.
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "base/proc/child.h"
#include "base/text/base64.h"
#include "places/place_fixture.h"
#include "places/room.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sse_client.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Conn;
using testing::fetch;
using testing::slurp;
using testing::spit;

// Starts the built program on a free port over a place laid out in the test's own folder, then
// drives it with the installed git, plain requests and half-sent raw ones. A test calls start()
// before it talks to the server, clones, pushes, and checks the outcome in the place's own
// worktree as well as in the clone. Waiting is tested by keeping a request unfinished on an open
// connection, and refused pushes end in expectUnchanged(). The words below are what a caller
// without the edit role must read, both in a raw answer and through a git client.
const char* kCopyWords =
    "only who edits localhost/ann/site has its history; a copy of what you see is zull put '<name>/' "
    "localhost/ann/site";

// A xorshift generator: the same seed gives the same bytes, so a failing run can be repeated. The
// bytes hardly compress, which keeps a pushed pack about as large as n. The state must not be
// zero, since shifts and xors would then yield zeros for good; seed + 1 gives seed 0 a usable
// start.
std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The cast keeps the low eight bits of the state.
    c = char(x);
  }
  return s;
}

// SetUp lays out the place but leaves the program stopped, because the storage tests pass limits
// of their own and one of them measures the place first.
class GitOverHTTP : public testing::PlaceFixture {
 protected:
  void SetUp() override {
    PlaceFixture::SetUp();
    // dave has a valid token and no line at the place, so he is signed in and still a stranger
    // there.
    spit(accountFile("dave"), "token-dave\n");
    AccountStore ann("ann", "ann");
    ASSERT_FALSE(ann.makePlace("site", siteID));
    made.push_back(siteID);
    // One person for each role: of these three, bob's edit lets git in, while carl's view and
    // root's see are answered 403.
    share("ann", "site", "bob edit");
    share("ann", "site", "carl view");
    share("ann", "site", "root see");
    site = placeDir("ann", "site");
    spit(site + "/a.txt", "first words\n");
    // Kept as the commit that a refused push must leave at the head.
    first = testing::commitAll(site, "first");
    home = dir.path() + "/home";
    // The server gets this folder as its TMPDIR and spoolsLeft() looks into it, so a leftover
    // spool can be counted.
    tmp = dir.path() + "/tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
  }

  // Returns once the program has printed its address and has answered a request. The secret must
  // be on disk before the launch, and extra settings go in last so that they can replace a
  // default.
  void start(const std::map<std::string, std::string>& extra = {}) {
    spit(dir.path() + "/data/secret", std::string(32, 'k'));
    port = testing::freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env = {
        {"TORVANE_ADDR", addr}, {"TORVANE_REPOS_DIR", dir.path() + "/repos"}, {"HOME", dir.path()}, {"TMPDIR", tmp}};
    for (const auto& [k, v] : extra) env[k] = v;
    program = std::make_unique<testing::Program>(testing::kBinary(), std::vector<std::string>{}, env, dir.path());
    ASSERT_EQ(program->readLine(20000), "torvane running on " + addr) << program->stderrText();
    // Status 0 means no answer came, and any other status will do, a 404 too. The pauses add up to
    // 100 times 50 ms, about 5 seconds.
    for (int i = 0; i < 100 && fetch(port, "GET", "/api/nothing").status == 0; i++) usleep(50000);
  }

  // With the token in the URL git has its password at hand and need not prompt, which git()
  // forbids.
  std::string url(const std::string& who, const std::string& token, const std::string& place = "ann/site") {
    return "http://" + who + ":" + token + "@127.0.0.1:" + std::to_string(port) + "/" + place + ".git";
  }
  std::string urlOf(const std::string& who) { return url(who, "token-" + who); }

  // git in a folder of the test's own, with a HOME of its own and no system configuration.
  ChildResult git(const std::string& folder, std::vector<std::string> args,
                  const std::vector<std::string>& extraEnv = {}) {
    ChildSpec job;
    job.program = gitFound();
    // The fresh HOME holds no identity and a commit needs one. Options given with -c must stand
    // before the subcommand, so a test that adds its own puts them first in args.
    job.args = {"-c", "user.name=tester", "-c", "user.email=tester@example.org"};
    job.args.insert(job.args.end(), args.begin(), args.end());
    job.env = {"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
               std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    job.env.insert(job.env.end(), extraEnv.begin(), extraEnv.end());
    job.dir = folder.empty() ? dir.path() : folder;
    job.limit = 90s;
    auto r = runChild(job);
    // Two kinds of failure are kept apart. r fails when git could not be run, which fails the test
    // here; a git that ran and was refused comes back as a ChildResult whose own ok() is false,
    // and the refusal tests rely on that.
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r ? *r : ChildResult{};
  }
  // The name must be new within the test, since git refuses to clone into a folder that already
  // has files.
  std::string clone(const std::string& who, const std::string& into) {
    auto r = git("", {"clone", "-q", urlOf(who), dir.path() + "/" + into});
    EXPECT_TRUE(r.ok()) << who << " clone: " << r.err;
    return dir.path() + "/" + into;
  }
  // Returns the id of the new commit, for comparison with the place's head after a push. The bytes
  // must differ from what is committed under that name, because git refuses an empty commit.
  std::string commitFile(const std::string& folder, const std::string& name, const std::string& bytes) {
    spit(folder + "/" + name, bytes);
    EXPECT_TRUE(git(folder, {"add", name}).ok());
    EXPECT_TRUE(git(folder, {"commit", "-q", "-m", "add " + name}).ok());
    return gitAt(folder, {"rev-parse", "HEAD"}).first;
  }

  std::string basic(const std::string& who, const std::string& token) {
    return "Authorization: Basic " + base64Encode(who + ":" + token) + "\r\n";
  }

  // The place as it stands: its head, its worktree's status and git's own check of it.
  void expectUnchanged(const std::string& head) {
    EXPECT_EQ(gitAt(site, {"rev-parse", "HEAD"}).first, head);
    // Empty output means that the worktree matches the head and nothing untracked lies in it, so
    // half-written files would show up here.
    EXPECT_EQ(gitAt(site, {"status", "--porcelain"}).first, "");
    auto fsck = gitRun(site, {"fsck", "--no-progress"});
    ASSERT_TRUE(fsck.ok());
    EXPECT_TRUE(fsck->ok()) << fsck->err;
    EXPECT_FALSE(fs::exists(site + "/.git/receiving"));
  }

  // glob() returns nonzero when nothing matches, which counts as none. The zeroed struct keeps
  // globfree() valid in that case too.
  size_t spoolsLeft() {
    glob_t g{};
    size_t n = glob((tmp + "/torvane-recv-*").c_str(), 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
  }

  const std::string siteID = "3a9d1e22-0000-4f3a-9b4c-0123456789ab";
  std::string site, first, home, tmp;
  int port = 0;
  std::unique_ptr<testing::Program> program;
};

TEST_F(GitOverHTTP, AnEditorClonesCommitsPushesAndTheNextCloneHasIt) {
  start();
  testing::SseClient stream(port, "/" + wordKey("ann", "") + "/" + siteID + "/");
  ASSERT_TRUE(stream.ok()) << stream.status();
  // The stream is known to be connected before anything is pushed, so the push event can't slip by
  // before the test listens.
  ASSERT_NE(stream.next().find("\"type\":\"connected\""), std::string::npos);

  std::string mine = clone("bob", "bob");
  EXPECT_EQ(slurp(mine + "/a.txt"), "first words\n");
  std::string pushed = commitFile(mine, "notes/b.md", "pushed over http\n");
  auto push = git(mine, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(push.ok()) << push.err << program->stderrText();

  EXPECT_EQ(gitAt(site, {"rev-parse", "HEAD"}).first, pushed);
  EXPECT_EQ(slurp(site + "/notes/b.md"), "pushed over http\n");
  EXPECT_EQ(gitAt(site, {"status", "--porcelain"}).first, "");
  EXPECT_FALSE(fs::exists(site + "/.git/receiving"));
  int pushes = 0;
  // Listens for the full 4 seconds instead of stopping at the first event, because a second one
  // for the same push would be an error too.
  for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
    std::string event = stream.next(500);
    if (event.find("\"type\":\"push\"") != std::string::npos) pushes++;
  }
  EXPECT_EQ(pushes, 1);

  std::string again = clone("ann", "ann-again");
  EXPECT_EQ(gitAt(again, {"rev-parse", "HEAD"}).first, pushed);
  EXPECT_EQ(slurp(again + "/notes/b.md"), "pushed over http\n");
  // A fetch of a clone made before sees the commit too.
  std::string older = clone("ann", "ann-older");
  std::string next = commitFile(mine, "c.md", "one more\n");
  // No remote or branch is named: the clone set main up to follow origin/main.
  ASSERT_TRUE(git(mine, {"push", "-q"}).ok());
  ASSERT_TRUE(git(older, {"fetch", "-q"}).ok());
  // A fetch moves origin/main and leaves the local branch alone, so HEAD would still be the older
  // commit.
  EXPECT_EQ(gitAt(older, {"rev-parse", "origin/main"}).first, next);
  expectUnchanged(next);
}

// A pushed branch gets a folder of its own beside the place, which later pushes keep up to date.
TEST_F(GitOverHTTP, PushedBranchesGetTheirFolders) {
  start();
  std::string mine = clone("bob", "bob");
  ASSERT_TRUE(git(mine, {"checkout", "-q", "-b", "draft"}).ok());
  commitFile(mine, "draft.md", "not yet\n");
  auto push = git(mine, {"push", "-q", "origin", "draft"});
  ASSERT_TRUE(push.ok()) << push.err;
  std::string tree = site + "/.git/trees/draft";
  EXPECT_EQ(slurp(tree + "/draft.md"), "not yet\n");
  // The branch's file must not appear in the place itself, whose head stays at the first commit.
  EXPECT_FALSE(fs::exists(site + "/draft.md"));
  EXPECT_EQ(gitAt(site, {"rev-parse", "HEAD"}).first, first);
  std::string later = commitFile(mine, "draft.md", "nearly\n");
  auto again = git(mine, {"push", "-q", "origin", "draft"});
  ASSERT_TRUE(again.ok()) << again.err;
  EXPECT_EQ(slurp(tree + "/draft.md"), "nearly\n");
  EXPECT_EQ(gitAt(tree, {"rev-parse", "HEAD"}).first, later);
  // Moving the branch without refreshing the files in its folder would show up here as changes.
  EXPECT_EQ(gitAt(tree, {"status", "--porcelain"}).first, "");
}

TEST_F(GitOverHTTP, AChunkedPushIsSpooledAndLands) {
  start();
  std::string mine = clone("bob", "bob");
  // 3 << 20 is 3145728 bytes, far above the 1024-byte buffer set below; git sends a pack that
  // doesn't fit its buffer in chunks. The trace puts the request headers on stderr, without the
  // data.
  std::string bytes = randomBytes(3 << 20, 1);
  std::string pushed = commitFile(mine, "big.bin", bytes);
  auto push = git(mine, {"-c", "http.postBuffer=1024", "push", "origin", "main"},
                  {"GIT_TRACE_CURL=1", "GIT_TRACE_CURL_NO_DATA=1"});
  ASSERT_TRUE(push.ok()) << push.err.substr(0, 4000) << program->stderrText();
  // The body went without a length: the server had to spool it to give git one.
  EXPECT_NE(push.err.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(gitAt(site, {"rev-parse", "HEAD"}).first, pushed);
  // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary.
  EXPECT_TRUE(slurp(site + "/big.bin") == bytes);
  expectUnchanged(pushed);
  EXPECT_EQ(spoolsLeft(), 0u);
}

// Who may see a place is told only to the signed in; git is asked for credentials whether or not the place exists.
TEST_F(GitOverHTTP, CallersAreCheckedBeforeThePlaceIsTold) {
  start();
  struct Case {
    std::string what, path, auth;
    int status;
    std::string body;
  };
  const std::string refs = "/info/refs?service=git-upload-pack";
  // The rows come in steps. Without a valid token a real and a missing place both give 401. Once
  // signed in, a missing place and one where the caller has no role both give 404. Someone who has
  // a role but may not edit gets 403 and the reason. In the last rows %2e%2e stands for .. and %2f
  // for a slash, and neither may lead out of the owner's places.
  const std::vector<Case> cases = {
      {"no credentials", "/ann/site.git" + refs, "", 401, "sign in first\n"},
      {"no credentials, no place", "/ann/nothing.git" + refs, "", 401, "sign in first\n"},
      {"a wrong token", "/ann/site.git" + refs, basic("bob", "wrong"), 401, "bad credentials\n"},
      {"a wrong token, no place", "/ann/nothing.git" + refs, basic("bob", "wrong"), 401, "bad credentials\n"},
      {"a raw wrong token", "/ann/site.git" + refs, "Authorization: wrong\r\n", 401, "bad credentials\n"},
      {"no such place", "/ann/nothing.git" + refs, basic("bob", "token-bob"), 404, "404 page not found\n"},
      {"no role at the place", "/ann/site.git" + refs, basic("dave", "token-dave"), 404, "404 page not found\n"},
      {"see", "/ann/site.git" + refs, basic("root", "token-root"), 403, std::string(kCopyWords) + "\n"},
      {"view", "/ann/site.git" + refs, basic("carl", "token-carl"), 403, std::string(kCopyWords) + "\n"},
      {"a push by a viewer", "/ann/site.git/info/refs?service=git-receive-pack", basic("carl", "token-carl"), 403,
       std::string(kCopyWords) + "\n"},
      {"a name with /.git after it", "/ann/site/.git" + refs, basic("ann", "token-ann"), 404, "404 page not found\n"},
      {"an escaped ..", "/ann/%2e%2e.git" + refs, basic("ann", "token-ann"), 404, "404 page not found\n"},
      {"an escaped .. as owner", "/ann/a%2f%2e%2e.git" + refs, basic("ann", "token-ann"), 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = fetch(port, "GET", c.path, c.auth);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    // The challenge header must come with each 401, because git offers credentials in answer to
    // it, and with no other status in the table.
    EXPECT_EQ(a.header("www-authenticate"), c.status == 401 ? "Basic realm=\"torvane\"" : "") << c.what;
  }
  // The same address with an editor's token works, so the refusals above are due to the caller or
  // the path.
  Answer ok = fetch(port, "GET", "/ann/site.git" + refs, basic("bob", "token-bob"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/x-git-upload-pack-advertisement");
  for (std::string bare : {"/ann/site.git", "/ann/site.git/"}) {
    Answer moved = fetch(port, "GET", bare);
    EXPECT_EQ(moved.status, 302) << bare;
    EXPECT_EQ(moved.header("location"), "/ann/site") << bare;
  }

  // Real clients: a viewer hears why, a wrong token is told as such.
  auto viewer = git("", {"clone", "-q", urlOf("carl"), dir.path() + "/carl"});
  EXPECT_FALSE(viewer.ok());
  EXPECT_NE(viewer.err.find(kCopyWords), std::string::npos) << viewer.err;
  auto wrong = git("", {"clone", "-q", url("bob", "not-his-token"), dir.path() + "/wrong"});
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.err.find("Authentication failed"), std::string::npos) << wrong.err;
  // git removes the folder of a clone that failed.
  EXPECT_FALSE(fs::exists(dir.path() + "/wrong/.git"));
}

// A push takes the place alone: it waits for a fetch that holds the place, while callers it turns away are answered
// at once.
TEST_F(GitOverHTTP, APushWaitsForAFetchThatHoldsThePlace) {
  start();
  std::string mine = clone("bob", "bob");
  // Committed before the place is held, so that the push is the one thing left to wait.
  commitFile(mine, "mine.md", "from the clone\n");

  Conn held(port);
  // The request announces 1000 bytes and sends four, so the server goes on waiting for the other
  // 996 and the fetch keeps its hold until the connection closes.
  ASSERT_TRUE(held.send("POST /ann/site.git/git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        basic("bob", "token-bob") +
                        "Content-Type: application/x-git-upload-pack-request\r\nContent-Length: 1000\r\n\r\n0000"));
  // Gives the server time to take the place for the fetch before the push sets out.
  std::this_thread::sleep_for(500ms);

  std::atomic<bool> ended{false};
  ChildResult push;
  // From here to join() the test uses EXPECT and no ASSERT: an ASSERT would return while the
  // thread is still joinable, and destroying such a thread ends the process. The push result is a
  // plain variable, so it is read after the join.
  std::thread pusher([&] {
    push = git(mine, {"push", "origin", "main"});
    ended = true;
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(ended) << "the push did not wait for the fetch";
  // Turned away without waiting on the place.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(port, "GET", "/ann/site.git/info/refs?service=git-receive-pack").status, 401);
  EXPECT_EQ(fetch(port, "GET", "/ann/site.git/info/refs?service=git-receive-pack", basic("carl", "token-carl")).status,
            403);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Still waiting, so both refusals above were given while the fetch held the place.
  EXPECT_FALSE(ended);

  // Closing the connection ends the fetch and frees the place; without it the join below would
  // wait on a push that can't go on.
  held.close();
  pusher.join();
  EXPECT_TRUE(push.ok()) << push.err;
  EXPECT_EQ(slurp(site + "/mine.md"), "from the clone\n");
}

// An edit whose body is still coming holds nothing: a push lands beside it, and the edit lands after it, kept and
// committed on top of what was pushed.
TEST_F(GitOverHTTP, AnEditStillSendingItsBodyLandsOnTopOfAPush) {
  start();
  std::string mine = clone("bob", "bob");
  commitFile(mine, "mine.md", "from the clone\n");

  Conn edit(port);
  // Five of the ten announced bytes go out now, and the handler can't finish until the rest
  // arrive.
  ASSERT_TRUE(edit.send("PUT /" + wordKey("ann", "") + "/" + siteID +
                        "/held.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhello"));
  std::this_thread::sleep_for(500ms);
  ChildResult push = git(mine, {"push", "origin", "main"});
  EXPECT_TRUE(push.ok()) << push.err;
  EXPECT_EQ(slurp(site + "/mine.md"), "from the clone\n");

  ASSERT_TRUE(edit.send(" world"));
  Answer put;
  ASSERT_TRUE(edit.read(put));
  EXPECT_EQ(put.status, 204) << put.body;
  // The second part has six bytes and five were still due, so the body ends at the tenth byte and
  // the d is left out.
  EXPECT_EQ(slurp(site + "/held.txt"), "hello worl");
  // The answer may come before the commit does, so the log is polled until its newest subject
  // names the file.
  EXPECT_TRUE(testing::eventually([&] {
    return gitAt(site, {"log", "--format=%s", "-1"}).first.find("held.txt") != std::string::npos;
  })) << "the edit is committed after the push";
  // The pushed file is in the edit's commit as well, so the edit didn't build on the head from
  // before the push.
  EXPECT_TRUE(gitAt(site, {"cat-file", "-e", "HEAD:mine.md"}).second);
}

// A fetch that is still receiving its request holds the place shared; another whole clone goes through beside it.
TEST_F(GitOverHTTP, TwoFetchesRunSideBySide) {
  start();
  clone("bob", "bob");
  Conn held(port);
  ASSERT_TRUE(held.send("POST /ann/site.git/git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        basic("bob", "token-bob") +
                        "Content-Type: application/x-git-upload-pack-request\r\nContent-Length: 1000\r\n\r\n0000"));
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  std::string other = clone("ann", "ann");
  // The held request is closed further down, so a clone that had to wait for it would run past
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(gitAt(other, {"rev-parse", "HEAD"}).first, first);
  // The first is still waiting for the rest of its request: git may have begun its answer, never ended it.
  std::string begun = held.readSome(100);
  // A chunked answer ends with a chunk of size zero, and that mark must not be there yet.
  EXPECT_EQ(begun.find("\r\n0\r\n\r\n"), std::string::npos) << begun;
  held.close();
}

TEST_F(GitOverHTTP, APushIntoAFullRoomIs402AndChangesNothing) {
  // The place already keeps more than this limit. Reading is still allowed, so the clone works and
  // the push alone is refused.
  start({{"TORVANE_STORAGE_LIMIT", "1"}});
  std::string mine = clone("bob", "bob");
  commitFile(mine, "more.md", "no room for this\n");
  auto push = git(mine, {"push", "origin", "main"});
  EXPECT_FALSE(push.ok());
  EXPECT_NE(push.err.find("402"), std::string::npos) << push.err;
  // The refusal comes at the first request of a push, before git has sent any pack.
  Answer a = fetch(port, "GET", "/ann/site.git/info/refs?service=git-receive-pack", basic("bob", "token-bob"));
  EXPECT_EQ(a.status, 402);
  EXPECT_EQ(a.body, "storage limit reached\n");
  expectUnchanged(first);
}

TEST_F(GitOverHTTP, APushOverTheRoomIs413AndChangesNothing) {
  // Room for a little more than the place already keeps.
  int64_t used = storageUsed("ann");
  start({{"TORVANE_STORAGE_LIMIT", std::to_string(used + 200000)}});
  std::string mine = clone("bob", "bob");
  // 2 << 20 is 2097152 bytes, about ten times the 200000 left, and random bytes don't pack
  // smaller. Some room is left, so here the push gets past its first request and is refused at the
  // pack with 413, not 402.
  commitFile(mine, "big.bin", randomBytes(2 << 20, 2));
  // Sent with its length: refused before git reads any of it, so nothing is charged.
  auto whole = git(mine, {"-c", "http.postBuffer=100000000", "push", "origin", "main"});
  EXPECT_FALSE(whole.ok());
  EXPECT_NE(whole.err.find("413"), std::string::npos) << whole.err;
  // The place is still at its first commit, so the second attempt pushes the same commit again,
  // sent the other way.
  expectUnchanged(first);
  // Sent in chunks and spooled: the spool stops at the room.
  auto chunked = git(mine, {"-c", "http.postBuffer=1024", "push", "origin", "main"});
  EXPECT_FALSE(chunked.ok());
  EXPECT_NE(chunked.err.find("413"), std::string::npos) << chunked.err;
  expectUnchanged(first);
  EXPECT_FALSE(fs::exists(site + "/big.bin"));
  // A spool cut off at the limit must be removed just like one whose push landed.
  EXPECT_EQ(spoolsLeft(), 0u);
}

}  // namespace
}  // namespace torvane
