/*
 * Runs CGI programs behind the HTTP server and checks two things: the environment they are given
 * and the answer made from their output. The environment test calls cgiEnv directly on a built
 * request. The others write a small shell script, serve it on a loopback port the system picks and
 * talk to it as a client. The handler runs beside the test, so the two meet through atomic
 * counters: a test has to see the served count rise before it reads the result the handler stored.
 */
#include "base/http/cgi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/recorder.h"
#include "support/wait.h"
#include "support/background_server.h"

namespace torvane {
namespace {

using testing::Answer;
using testing::Conn;

bool hasEntry(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
// The "=" is part of the match, so HTTP_PROXY is not found in an entry for
// HTTP_PROXY_AUTHORIZATION. Starting rfind at 0 lets it match at the front of the entry and
// nowhere else.
bool hasName(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

TEST(CgiEnv, StandardVariablesWithoutCredentials) {
  // The body is four bytes long, which CONTENT_LENGTH=4 below reflects. The target is split at the
  // "?": what stands before it becomes PATH_INFO, what follows becomes QUERY_STRING.
  Request r = testing::makeRequest("POST", "/site/.git/git-upload-pack?service=git-upload-pack", "0000");
  r.host = "example.org:8080";
  r.remoteAddr = "127.0.0.9:4242";
  r.header.set("Content-Type", "application/x-git-upload-pack-request");
  r.header.set("Authorization", "Basic eDp0b2s=");
  r.header.set("Proxy-Authorization", "Basic eDp0b2s=");
  r.header.set("Cookie", "zull=secret");
  // By the usual naming this header would turn into HTTP_PROXY, which many HTTP clients take as
  // their proxy setting. A request could then redirect the program's own traffic, so the name must
  // not appear at all.
  r.header.set("Proxy", "http://evil.example");
  r.header.set("Git-Protocol", "version=2");
  r.header.add("X-Many", "a");
  r.header.add("X-Many", "b");
  CgiProgram prog;
  prog.program = "/usr/bin/git";
  prog.env = {"REMOTE_USER=ann", "SERVER_SOFTWARE=mine"};
  auto env = cgiEnv(r, prog);
  for (std::string want :
       {"REQUEST_METHOD=POST", "PATH_INFO=/site/.git/git-upload-pack",
        "SCRIPT_NAME=", "QUERY_STRING=service=git-upload-pack", "CONTENT_LENGTH=4",
        "CONTENT_TYPE=application/x-git-upload-pack-request", "HTTP_GIT_PROTOCOL=version=2", "HTTP_X_MANY=a, b",
        "SERVER_NAME=example.org", "SERVER_PORT=8080", "REMOTE_ADDR=127.0.0.9", "REMOTE_PORT=4242",
        "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "HTTP_HOST=example.org:8080", "REMOTE_USER=ann",
        "SERVER_SOFTWARE=mine", "SCRIPT_FILENAME=/usr/bin/git"})
    EXPECT_TRUE(hasEntry(env, want)) << want;
  for (std::string never : {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_COOKIE", "HTTP_PROXY", "HTTPS"})
    EXPECT_FALSE(hasName(env, never)) << never;
  // An entry given replaces the standard one rather than standing beside it.
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("SERVER_SOFTWARE=", 0) == 0; }),
      1);
  // Neither the request nor prog.env gives a PATH, so cgiEnv has to supply one itself.
  EXPECT_TRUE(hasName(env, "PATH"));

  Request get = testing::makeRequest("GET", "/cgi/tool/rest");
  get.contentLength = 0;
  CgiProgram under;
  under.program = "/bin/tool";
  // The root is cut from the front of the path: "/cgi/tool/rest" leaves "/rest" for PATH_INFO, and
  // the root itself becomes SCRIPT_NAME. In the case above no root was set, so SCRIPT_NAME was
  // empty and PATH_INFO held the whole path.
  under.root = "/cgi/tool";
  auto env2 = cgiEnv(get, under);
  EXPECT_TRUE(hasEntry(env2, "PATH_INFO=/rest"));
  EXPECT_TRUE(hasEntry(env2, "SCRIPT_NAME=/cgi/tool"));
  EXPECT_FALSE(hasName(env2, "CONTENT_LENGTH"));
}

// Serves one script at a time and keeps the outcome of the latest run. Nothing locks last: the
// handler writes it before raising served, so a test may read it once served shows that the run is
// over, with no second request under way.
class CgiHost : public ::testing::Test {
 protected:
  // Each call takes a new file name, so a later script never overwrites one that may still be
  // running. The stream is a temporary that closes at the end of its statement, which matters
  // because Linux refuses to execute a file still open for writing.
  std::string script(const std::string& body) {
    std::string path = dir.path() + "/prog" + std::to_string(scripts++);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  // The handler runs after this method has returned, so it holds its own copy of the program path.
  // It reaches the counters through this, which ties it to the fixture's lifetime.
  void start(const std::string& program) {
    auto s = HttpServer::listen("127.0.0.1:0", [this, program](ResponseWriter& w, Request& r) {
      begun++;
      CgiProgram prog;
      prog.program = program;
      prog.env = {"FROM_HOST=yes"};
      prog.killGrace = std::chrono::seconds(1);
      last = serveCGI(w, r, prog);
      served++;
    });
    ASSERT_NO_FATAL_FAILURE(testing::serveInBackground(std::move(s), server, port));
  }
  // A client has its answer before the handler notes it: the fixture outlives every handler that began.
  void TearDown() override {
    // Closed before the counts are compared: with requests still coming in, the two could agree
    // for a moment and then part again.
    if (server) server->close();
    testing::eventually([&] { return served.load() == begun.load(); }, std::chrono::seconds(10));
  }
  testing::TempDir dir;
  int scripts = 0;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  CgiRun last;
  // Members are destroyed in reverse order, so these counters and last go before the server does.
  // TearDown's wait is what keeps a late handler from touching them.
  std::atomic<int> begun{0}, served{0};
};

// The answer comes back while the body is still being sent: each line is echoed before the next one goes, which a
// host that read the body to its end first, or held the answer back, could never do.
TEST_F(CgiHost, StreamsBothWays) {
  start(
      script("printf 'Status: 201 Made\\r\\nContent-Type: text/plain\\r\\nX-Seen: %s %s\\r\\n\\r\\n' \"$HTTP_X_TEST\" "
             "\"$FROM_HOST\"\n"
             "while IFS= read -r line; do echo \"got $line\"; done\necho end\n"));
  std::vector<std::string> lines = {"one", "two", "three"};
  size_t total = 0;
  // One more per line for its newline: 4 + 4 + 6 = 14 bytes. The count must be exact, because the
  // script's read loop ends only when its input does.
  for (const auto& l : lines) total += l.size() + 1;
  Conn c(port);
  ASSERT_TRUE(
      c.send("POST /x HTTP/1.1\r\nHost: t\r\nX-Test: hello\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
  std::string seen;
  for (const auto& l : lines) {
    ASSERT_TRUE(c.send(l + "\n"));
    std::string want = "got " + l + "\n";
    // seen holds the raw answer and grows with each call, so an echo split over two reads is still
    // found.
    ASSERT_TRUE(testing::eventually(
        [&] {
          seen += c.readSome(50);
          return seen.find(want) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "no echo of " << l << " before the rest of the body; seen: " << seen;
  }
  ASSERT_TRUE(testing::eventually([&] {
    seen += c.readSome(50);
    return seen.find("end\n") != std::string::npos;
  }));
  // The script said "201 Made"; only the number is taken over, and the phrase is the server's own.
  EXPECT_EQ(seen.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("X-Seen: hello yes\r\n"), std::string::npos) << seen;
  // The script names no Content-Length and the answer starts before its end is known, so it has to
  // go out in chunks.
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
}

TEST_F(CgiHost, AChunkedBodyReachesTheProgramWhole) {
  // The program must see the bytes without their chunk framing: 5 for "hello" and 6 for " world"
  // make 11. tr removes the padding some versions of wc print.
  start(script("printf 'Content-Type: text/plain\\n\\n'; wc -c | tr -d ' '\n"));
  Conn c(port);
  ASSERT_TRUE(c.send(
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "11\n");
}

// A script body and the answer it must lead to. In the rows below a header block counts once a
// blank line ends it and it holds a valid Status, a Content-Type or a Location; a type alone means
// 200 and a location alone 302. In the 502 rows none of the script's own output reaches the
// client.
struct BadCase {
  const char* what;
  std::string body;
  int status;
  std::string answer;
};

TEST_F(CgiHost, BadHeadersAndEarlyDeathsAre502) {
  const std::vector<BadCase> cases = {
      {"nothing at all", "exit 0\n", 502, "bad gateway\n"},
      {"dies before a header", "kill -KILL $$\n", 502, "bad gateway\n"},
      {"no blank line", "printf 'Content-Type: text/plain\\n'\n", 502, "bad gateway\n"},
      {"a line without a colon", "printf 'garbage\\n\\nbody'\n", 502, "bad gateway\n"},
      {"a bad status", "printf 'Status: abc\\nContent-Type: text/plain\\n\\nbody'\n", 502, "bad gateway\n"},
      {"neither status nor type", "printf 'X-A: b\\n\\nbody'\n", 502, "bad gateway\n"},
      {"bare newlines", "printf 'Content-Type: text/plain\\n\\nbody'\n", 200, "body"},
      {"a status alone", "printf 'Status: 404 Gone\\r\\n\\r\\nnot here'\n", 404, "not here"},
      {"a location", "printf 'Location: /else\\n\\n'\n", 302, ""},
  };
  for (const auto& c : cases) {
    // Every row gets a new server and port. The counters run on across rows, so TearDown compares
    // the totals of all of them.
    if (server) server->close();
    start(script(c.body));
    Answer a = testing::fetch(port, "GET", "/x");
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
    if (c.status == 302) {
      EXPECT_EQ(a.header("location"), "/else") << c.what;
    }
  }
}

// The 200 and "hello" are already sent when the program dies, so the failure can't become a 502
// any more. Closing the connection is the sign left to the client.
TEST_F(CgiHost, ADeathInsideTheAnswerClosesTheConnection) {
  start(script("printf 'Content-Type: text/plain\\n\\nhello'; kill -KILL $$\n"));
  Conn c(port);
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c.read(a));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  EXPECT_TRUE(c.closedWithin(5000));
  ASSERT_TRUE(testing::eventually([&] { return served == 1; }));
  EXPECT_EQ(last.result.signal, SIGKILL);
}

// A client that leaves while the program still runs has the program and what it started stopped and reaped.
TEST_F(CgiHost, AClientThatGoesAwayStopsTheProgram) {
  std::string shellPid = dir.path() + "/shell", sleepPid = dir.path() + "/sleep";
  // The inner shell writes its id and then becomes sleep through exec, so the id in the file is
  // that of the sleep itself.
  start(script("echo $$ > " + shellPid + "\nprintf 'Content-Type: text/plain\\n\\nstarted\\n'\nsh -c 'echo $$ > " +
               sleepPid + "; exec sleep 60'\n"));
  {
    // The connection lives in this block alone. Leaving it with the answer unfinished is the
    // client going away, and by then both ids are known to be written or on their way.
    Conn c(port);
    ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string seen;
    ASSERT_TRUE(testing::eventually([&] {
      seen += c.readSome(50);
      return seen.find("started") != std::string::npos && !testing::slurp(sleepPid).empty();
    }));
  }
  // The sleep would last 60 s, so a handler done within 15 s shows that the program was stopped
  // and did not simply finish.
  ASSERT_TRUE(testing::eventually([&] { return served == 1; }, std::chrono::seconds(15)));
  pid_t shell = std::atoi(testing::slurp(shellPid).c_str()), sleeper = std::atoi(testing::slurp(sleepPid).c_str());
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(last.result.cancelled);
  // Reaped: the shell's id names no process of ours any more, and the sleep it started is gone with it.
  EXPECT_NE(kill(shell, 0), 0);
  // The sleep is not a direct child of this process, so another process collects it once its
  // parent is gone. Until then kill with signal 0 still succeeds on it, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return kill(sleeper, 0) != 0; }, std::chrono::seconds(5)));
}

TEST_F(CgiHost, AProgramThatCannotStartIs502) {
  // The program is started per request, so serving a missing path works and the failure shows in
  // the answer.
  start(dir.path() + "/no-such-program");
  Answer a = testing::fetch(port, "GET", "/x");
  EXPECT_EQ(a.status, 502);
  ASSERT_TRUE(testing::eventually([&] { return served == 1; }));
  EXPECT_FALSE(last.started);
}

}  // namespace
}  // namespace torvane
