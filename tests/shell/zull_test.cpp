// The built browser program from the outside: its refusals, exit codes and messages, its signals with the real
// engine under it, and real prints, screenshots and DOM dumps, the print sealed inside its own server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell_run.h"
#include "support/process.h"

namespace torvane::testing {
namespace {

// One row of the refusal table: the command line, the exit status it must give, and the message
// expected after the ":ERROR:zull] " prefix on standard error.
struct Refused {
  std::vector<std::string> args;
  int code;
  std::string logged;  // "" : nothing at all on standard error
};

// The print run's arguments as the server gives them, for a page its print server serves.
std::vector<std::string> printArgs(const std::string& folder, const std::string& host, int port) {
  return {"--headless",
          "--no-pdf-header-footer",
          "--hide-scrollbars",
          "--disable-dev-shm-usage",
          "--no-first-run",
          "--user-data-dir=" + folder + "/profile",
          "--proxy-server=http://127.0.0.1:9",
          "--proxy-bypass-list=" + host,
          "--host-resolver-rules=MAP " + host + " 127.0.0.1:" + std::to_string(port),
          "--print-to-pdf=" + folder + "/out.pdf",
          "http://" + host + "/.print"};
}

// Has no NEED_ENGINE, so each refusal must come out the same on a machine without an engine.
TEST(ZullProgram, RefusalsEndWithOneAndTheirWords) {
  TempDir dir;
  // Several rows sit on an edge. An empty string still counts as a target, so "" with b.html makes
  // two; 65536 is one past the highest port; the size -1,5 has two numbers and is still malformed.
  // The last row lacks --headless, and there the same pipe failure ends with 1 in silence.
  const std::vector<Refused> cases = {
      {{"--headless", "a.html", "b.html"}, 1, "Multiple targets are not supported."},
      {{"--headless", "", "b.html"}, 1, "Multiple targets are not supported."},
      {{"--headless", "--print-to-pdf=o.pdf", "--remote-debugging-pipe", "a.html"},
       1,
       "Headless commands are not compatible with remote debugging."},
      {{"--headless", "--screenshot", "--remote-debugging-port=0", "a.html"},
       1,
       "Headless commands are not compatible with remote debugging."},
      {{"--headless", "--window-size=1280", "a.html"}, 1, "Malformed window size: 1280"},
      {{"--headless", "--window-size=-1,5", "--print-to-pdf", "a.html"}, 1, "Malformed window size: -1,5"},
      {{"--headless", "--remote-debugging-port=65536"}, 1, "Invalid devtools server port: 65536"},
      {{"--headless", "--remote-debugging-port=abc"}, 1, "Invalid devtools server port: abc"},
      {{"--headless", "--screen-info={10,0 800x600}"}, 1, "Primary screen origin can only be at {0,0}"},
      {{"--headless", "--screen-info={800x600 shade=1}"}, 1, "Unknown screen info parameter: shade"},
      {{"--headless", "--remote-debugging-pipe"}, 1, "Remote debugging pipe file descriptors are not open."},
      {{"--remote-debugging-pipe"}, 1, ""},
  };
  for (const auto& c : cases) {
    Ran r = runShell(c.args, dir.path(), 20000);
    EXPECT_EQ(r.status, c.code) << c.args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
    // An empty expectation needs its own branch: searching for "" succeeds in any text, so only
    // comparing the whole of standard error proves that nothing was logged.
    if (c.logged.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      EXPECT_NE(r.err.find(":ERROR:zull] " + c.logged + "\n"), std::string::npos) << c.args[1] << "\n" << r.err;
      // The search above would also pass with further lines around the message; exactly one
      // newline means the refusal is the only line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // Nothing started an engine, so nothing was written beside the program's run.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/o.pdf"));
}

// Runs without an engine too, so the version has to come from the program itself.
TEST(ZullProgram, TheVersionLine) {
  TempDir dir;
  Ran r = runShell({"--headless", "--version"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Chromium 161.0.8213.0\n");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on.
#define NEED_ENGINE()                                                               \
  if (!haveEngine()) {                                                              \
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/debian-packages)"; \
  }

// pdfinfo's "Pages" and "Page size" lines.
std::pair<std::string, std::string> pdfInfo(const std::string& dir, const std::string& pdf) {
  // The exit status of pdfinfo is not looked at. When it fails or prints neither line, both
  // strings stay empty and the callers' comparisons fail.
  ShellRun info("/usr/bin/pdfinfo", {pdf}, dir);
  Ran r = info.wait(20000);
  std::string pages, size;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Takes what follows the key and drops the padding: "Pages:           2" gives "2". It reads
    // the loop's current line by reference, so it is called only after the key was matched at the
    // start of that line.
    auto rest = [&](const std::string& key) {
      std::string v = line.substr(key.size());
      return v.substr(v.find_first_not_of(' '));
    };
    if (line.rfind("Pages:", 0) == 0) pages = rest("Pages:");
    if (line.rfind("Page size:", 0) == 0) size = rest("Page size:");
  }
  return {pages, size};
}

// The "-" sends the text to standard output. A failed run gives whatever was printed, perhaps
// nothing, so a caller checking that a word is absent should first check that an expected word is
// present.
std::string pdfText(const std::string& dir, const std::string& pdf) {
  ShellRun text("/usr/bin/pdftotext", {pdf, "-"}, dir);
  return text.wait(20000).out;
}

// Two page-sized blocks. At 96 CSS pixels and 72 points to the inch, 1920 x 1080 px becomes 1440 x
// 810 pts, the size the tests expect. The break after the last block must not add a third page.
const char* kSlides =
    "<!doctype html><style>@page{size:1920px 1080px;margin:0}html,body{margin:0}"
    "div{width:1920px;height:1080px;break-after:page}</style><div>first slide</div><div>second slide</div>";

TEST(ZullProgram, PrintsAFileToAPdfThatPdfinfoReads) {
  NEED_ENGINE();
  TempDir dir;
  // The stream is a temporary, closed at the end of this statement, so the page is wholly on disk
  // before the program starts.
  std::ofstream(dir.path() + "/deck.html") << kSlides;
  // A bare file name is the file in the working folder.
  Ran r = runShell({"--headless", "--no-pdf-header-footer", "--print-to-pdf=" + dir.path() + "/out.pdf", "deck.html"},
                   dir.path(), 90000);
  ASSERT_EQ(r.status, 0) << r.err;
  auto [pages, size] = pdfInfo(dir.path(), dir.path() + "/out.pdf");
  EXPECT_EQ(pages, "2");
  EXPECT_EQ(size, "1440 x 810 pts");
  std::string text = pdfText(dir.path(), dir.path() + "/out.pdf");
  EXPECT_NE(text.find("first slide"), std::string::npos) << text;
  EXPECT_NE(text.find("second slide"), std::string::npos) << text;
  // No header or footer line: nothing but the slides' own words, no file URL, no date.
  EXPECT_EQ(text.find("deck.html"), std::string::npos) << text;
  // The words depend on who runs the test: as root the program must say that it drops the sandbox,
  // and as another user the flag must not be mentioned.
  if (geteuid() == 0) {
    EXPECT_NE(r.err.find("running as root: the engine starts with --no-sandbox"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err.find("--no-sandbox"), std::string::npos) << r.err;
  }
}

// A loopback HTTP server that answers every request with one body and notes the Host and path of each.
class Served {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a connection made right after construction waits
  // in the queue instead of being refused.
  explicit Served(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. The flag is set first, then shutdown wakes a thread blocked in accept4,
  // which fails and ends the loop. The descriptor is closed only after the join, so its number
  // cannot be reused while the thread still holds it.
  ~Served() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since the serving thread may add to the list at any
  // moment.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_;
  }

 private:
  // Takes one connection at a time and answers one request on each, so a slow answer also holds up
  // the connections queued behind it.
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) req.append(buf, n);
      // This is the whole request line, such as "GET /.print HTTP/1.1", not the path alone. A
      // connection closed before sending anything leaves it empty and is still noted, as a single
      // space.
      std::string path = req.substr(0, req.find("\r\n"));
      std::string host;
      size_t h = req.find("\r\nHost: ");
      // The 8 is the length of "\r\nHost: ", so the value runs from h + 8 to the next line end.
      // The match is case-sensitive; without one the host stays empty.
      if (h != std::string::npos) host = req.substr(h + 8, req.find("\r\n", h + 8) - h - 8);
      {
        // Noted before the answer is written, so a client that has its answer is already in the
        // list.
        std::lock_guard<std::mutex> hold(mu_);
        seen_.push_back(host + " " + path);
      }
      // A path with "slow" in it holds the page's load event back a while.
      if (path.find("slow") != std::string::npos) usleep(1500000);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\n\r\n" + body_;
      ssize_t w = write(c, answer.data(), answer.size());
      (void)w;
      close(c);
    }
  }
  std::string body_;
  int fd_ = -1, port_ = 0;
  // Written by the destructor and read by the serving thread, hence atomic; the mutex below guards
  // only the list of requests.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

TEST(ZullProgram, TheServersPrintRunReachesItsPrintServerAndNothingElse) {
  NEED_ENGINE();
  TempDir dir;
  // Made first, because the printed page has to name this server's port. The page tries it by
  // address and by the name localhost, through both a picture and frames.
  Served other("<!doctype html><p>leaked</p>");
  std::string otherUrl = "http://127.0.0.1:" + std::to_string(other.port());
  Served print(std::string("<!doctype html><style>@page{size:1920px 1080px;margin:0}html,body{margin:0}</style>") +
               "<p>sealed page</p><img src=\"" + otherUrl + "/img.png\"><iframe src=\"" + otherUrl +
               "/frame\"></iframe><img src=\"http://example.com/outside.png\"><iframe src=\"http://localhost:" +
               std::to_string(other.port()) + "/named\"></iframe>");
  std::string host = "0123456789abcdef01234567.localhost";
  std::filesystem::create_directories(dir.path() + "/print/profile");
  std::string folder = dir.path() + "/print";
  // The print run's arguments and environment as the server gives them.
  std::vector<std::string> args = printArgs(folder, host, print.port());
  // PATH falls back to a fixed value because getenv may return null, which cannot become a string.
  ShellRun run(kShell(), args, dir.path(),
               {{"HOME", folder}, {"TMPDIR", folder}, {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}});
  Ran r = run.wait(90000);
  ASSERT_EQ(r.status, 0) << r.err;
  auto [pages, size] = pdfInfo(dir.path(), folder + "/out.pdf");
  EXPECT_EQ(pages, "1");
  EXPECT_EQ(size, "1440 x 810 pts");
  std::string text = pdfText(dir.path(), folder + "/out.pdf");
  // Must hold for the next check to mean anything: an empty text would also be free of "leaked".
  EXPECT_NE(text.find("sealed page"), std::string::npos) << text;
  EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
  auto printSeen = print.seen();
  ASSERT_FALSE(printSeen.empty());
  // The Host has no port although the server listens on one the kernel picked, which shows that
  // the resolver rule did the routing. The page itself must be the first request.
  EXPECT_EQ(printSeen[0], host + " GET /.print HTTP/1.1");
  // The streamed part is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(other.seen().empty()) << other.seen()[0];
}

TEST(ZullProgram, ScreenshotAndDomDump) {
  NEED_ENGINE();
  TempDir dir;
  std::ofstream(dir.path() + "/page.html") << "<!doctype html><title>t</title><p id=x>dumped</p>"
                                              "<script>document.getElementById('x').dataset.ran='yes'</script>";
  Ran dom = runShell({"--headless", "--dump-dom", dir.path() + "/page.html"}, dir.path(), 90000);
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The DOM after the page's script ran, alone on standard output.
  EXPECT_EQ(dom.out.rfind("<html>", 0), 0u) << dom.out;
  // The source has id=x without quotes and no data-ran, so this text can come only from the
  // document written out after its script ran.
  EXPECT_NE(dom.out.find("<p id=\"x\" data-ran=\"yes\">dumped</p>"), std::string::npos) << dom.out;

  Ran shot = runShell({"--headless", "--window-size=320,200", "--screenshot=" + dir.path() + "/s.png",
                       "file://" + dir.path() + "/page.html"},
                      dir.path(), 90000);
  ASSERT_EQ(shot.status, 0) << shot.err;
  std::string png = slurp(dir.path() + "/s.png");
  // Stops the test before the reads below, which go up to byte 23: the signature takes bytes 0 to
  // 7, the width 16 to 19 and the height 20 to 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads four bytes, highest first: 00 00 01 40 is 256 + 64 = 320. The casts to unsigned char
  // matter for the height, as its low byte is 0xC8 for 200 and a signed char would make that -56.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) | (static_cast<unsigned char>(png[at + 2]) << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 200u);
}

// The expected code is 128 plus the signal's number: 15 gives 143, 1 gives 129 and 2 gives 130.
struct SignalCase {
  int sig, code;
  int then = 0;  // a second signal right after the first
};

TEST(ZullProgram, TermAndHangUpEndItWithTheEngineGone) {
  NEED_ENGINE();
  for (SignalCase c :
       {SignalCase{SIGTERM, 143}, SignalCase{SIGHUP, 129}, SignalCase{SIGINT, 130}, SignalCase{SIGINT, 130, SIGTERM}}) {
    // A new folder for each case, so a profile left behind is counted against the signal that left
    // it.
    TempDir dir;
    ShellRun run(kShell(), {"--headless", "about:blank"}, dir.path());
    ASSERT_TRUE(run.started());
    // Wait for the engine and its helpers to be up.
    std::set<pid_t> engine;
    // Looks every 50 ms, at most 200 times, so about ten seconds in all. The last set found is the
    // one checked after the signal.
    for (int i = 0; i < 200 && engine.size() < 3; i++) {
      usleep(50000);
      engine = descendants(run.pid());
    }
    ASSERT_GE(engine.size(), 3u) << run.errSoFar();
    if (geteuid() == 0) {
      // The set is ordered, so this is the lowest process id among the descendants.
      pid_t first = *descendants(run.pid()).begin();
      std::string cmdline = slurp("/proc/" + std::to_string(first) + "/cmdline");
      // Arguments in /proc are separated by zero bytes. The length 13 keeps the zero after the
      // twelve characters, so a longer flag that merely begins this way does not match.
      EXPECT_NE(cmdline.find(std::string("--no-sandbox\0", 13)), std::string::npos);
    }
    kill(run.pid(), c.sig);
    // The first signal decides the code.
    if (c.then) kill(run.pid(), c.then);
    Ran r = run.wait(30000);
    EXPECT_EQ(r.status, c.code) << c.sig << "\n" << r.err;
    for (pid_t p : engine) EXPECT_FALSE(running(p)) << "engine process " << p << " after signal " << c.sig;
    // The temporary profile went with it.
    int left = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      // Adds one for each entry whose name starts with the prefix; only the folder's own entries
      // are looked at.
      left += e.path().filename().string().rfind("zull-profile-", 0) == 0;
    }
    EXPECT_EQ(left, 0);
  }
}

TEST(ZullProgram, AClientOnItsOwnPipeDrivesTheEngineThroughIt) {
  NEED_ENGINE();
  TempDir dir;
  int toShell[2], fromShell[2];
  ASSERT_EQ(pipe2(toShell, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromShell, O_CLOEXEC), 0);
  // The program reads commands on descriptor 3 and writes answers on 4, so it gets the read end of
  // one pipe and the write end of the other.
  ShellRun run(kShell(), {"--headless", "--remote-debugging-pipe"}, dir.path(), {},
               {{3, toShell[0]}, {4, fromShell[1]}});
  close(toShell[0]);
  // While the test held this write end too, the read loop below would never see the end of the
  // pipe, and a program that died early would hang the test.
  close(fromShell[1]);
  std::string req = R"({"id":7,"method":"Browser.getVersion"})";
  // A zero byte ends each message in both directions; the loop below stops at the one that closes
  // the answer.
  req.push_back('\0');
  ASSERT_EQ(write(toShell[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char c;
  while (read(fromShell[0], &c, 1) == 1 && c != '\0') answer += c;
  EXPECT_NE(answer.find("\"id\":7"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"product\""), std::string::npos) << answer;
  // The client closing its end ends the run.
  close(toShell[1]);
  Ran r = run.wait(30000);
  EXPECT_EQ(r.status, 0) << r.err;
  close(fromShell[0]);
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

// The failure must show in three ways: exit code 1, a message with the full URL, and no PDF, not
// even an empty one.
TEST(ZullProgram, AnUnreachableTargetFailsWithItsWordsAndNoFile) {
  NEED_ENGINE();
  TempDir dir;
  std::string missing = "file://" + dir.path() + "/nothing-here.html";
  Ran r = runShell({"--headless", "--print-to-pdf=" + dir.path() + "/o.pdf", missing}, dir.path(), 90000);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(":ERROR:zull] Navigation to " + missing + " failed.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/o.pdf"));
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

TEST(ZullProgram, APrintedPageGetsNoUdpPastTheProxy) {
  NEED_ENGINE();
  TempDir dir;
  // Bound before the page is built, because the page's script names this port. The socket never
  // answers; it only counts what arrives.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  // The page asks a STUN server on loopback for its address while a slow picture keeps it loading.
  Served print(
      "<!doctype html><p>rtc</p><script>const pc = new RTCPeerConnection({iceServers: [{urls: "
      "'stun:127.0.0.1:" +
      std::to_string(ntohs(a.sin_port)) +
      "'}]}); pc.createDataChannel('d'); pc.createOffer().then(o => pc.setLocalDescription(o));</script>"
      "<img src=\"/slow.png\">");
  std::string host = "00112233445566778899aabb.localhost";
  std::string folder = dir.path() + "/print";
  std::filesystem::create_directories(folder + "/profile");
  ShellRun run(kShell(), printArgs(folder, host, print.port()), dir.path(),
               {{"HOME", folder}, {"TMPDIR", folder}, {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}});
  int packets = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counts packets for as long as the program runs, for at most 60 seconds. The 50 ms poll limits
  // how late its exit is noticed.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{udp, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      char buf[2048];
      if (recv(udp, buf, sizeof buf, 0) > 0) packets++;
    }
    if (!running(run.pid())) break;
  }
  Ran r = run.wait(30000);
  close(udp);
  ASSERT_EQ(r.status, 0) << r.err;
  auto seen = print.seen();
  // Guards the count below against passing for nothing: the picture was requested, so the page
  // really loaded and was held open for about 1.5 seconds.
  EXPECT_NE(std::find(seen.begin(), seen.end(), host + " GET /slow.png HTTP/1.1"), seen.end());
  EXPECT_EQ(packets, 0);
}

}  // namespace
}  // namespace torvane::testing

namespace torvane::testing {
namespace {

// Where the headless build of the engine is missing, the full browser runs headless in its place.
TEST(ZullProgram, TheFullBrowserServesAsTheEngineToo) {
  // Checks this path itself rather than calling haveEngine, because the test names this very
  // binary through TORVANE_ENGINE.
  if (access("/usr/lib/chromium/chromium", X_OK) != 0) {
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/debian-packages)";
  }
  TempDir dir;
  std::ofstream(dir.path() + "/deck.html") << kSlides;
  std::map<std::string, std::string> env{{"TORVANE_ENGINE", "/usr/lib/chromium/chromium"}};
  Ran r = runShell({"--headless", "--no-pdf-header-footer", "--print-to-pdf=" + dir.path() + "/out.pdf", "deck.html"},
                   dir.path(), 90000, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto [pages, size] = pdfInfo(dir.path(), dir.path() + "/out.pdf");
  EXPECT_EQ(pages, "2");
  EXPECT_EQ(size, "1440 x 810 pts");
  Ran shot = runShell({"--headless", "--window-size=300,180", "--screenshot=" + dir.path() + "/s.png", "deck.html"},
                      dir.path(), 90000, env);
  ASSERT_EQ(shot.status, 0) << shot.err;
  std::string png = slurp(dir.path() + "/s.png");
  ASSERT_GT(png.size(), 24u);
  // Reads only the low two bytes of each size: 300 is 1 * 256 + 44, and 180 fits in the last byte
  // alone.
  EXPECT_EQ(static_cast<unsigned char>(png[18]) * 256 + static_cast<unsigned char>(png[19]), 300);
  EXPECT_EQ(static_cast<unsigned char>(png[22]) * 256 + static_cast<unsigned char>(png[23]), 180);
}

}  // namespace
}  // namespace torvane::testing
